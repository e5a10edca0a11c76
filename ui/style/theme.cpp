/*
 * Computes a window's colours from its scheme and an optional accent, and signals when they may
 * have changed. The lightness of the application palette, read in init and again at each palette
 * change, sets reported_scheme_; a binding combines it with the chosen scheme into dark_. The
 * colour getters store nothing: those that vary choose their value at each call, by dark() or by
 * the lightness of window_background, and two also take the hue of platform_accent_ through Oklab.
 * AppearanceGlobal sits on top, turning an appearance choice into a scheme and passing the theme's
 * signal on.
 */
#include "ui/style/theme.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <algorithm>
#include <cmath>

#include "ui/binding_storage.hpp"

namespace ui {
namespace {

// Undoes the sRGB transfer curve for a channel in 0 to 1, as the Oklab matrices need linear light:
// 0.5 becomes about 0.214.
double linear_from_srgb(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double srgb_from_linear(double c) {
  // A negative value, which color_from can produce for a colour outside sRGB, takes the straight
  // branch, so pow gets no negative base.
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// l is the lightness; a and b together carry hue and chroma, and both are near 0 for a grey.
struct Oklab {
  double l, a, b;
};

// Björn Ottosson's Oklab matrices (2020).
Oklab oklab_from(const QColor& color) {
  const double r = linear_from_srgb(color.redF());
  const double g = linear_from_srgb(color.greenF());
  const double b = linear_from_srgb(color.blueF());
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  // Each matrix row above sums to 1, so white gives cube roots of 1 and a lightness of about 1,
  // and black gives 0.
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

QColor color_from(const Oklab& lab, double alpha) {
  // Runs oklab_from backwards: cubing undoes the cube roots, and the second matrix returns to
  // linear red, green and blue.
  const double l = std::pow(lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, 3);
  const double m = std::pow(lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b, 3);
  const double s = std::pow(lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b, 3);
  // A lightness paired with another colour's hue may lie outside sRGB. Clamping each channel keeps
  // the colour valid, at the price of a small shift in lightness or hue.
  auto channel = [](double linear) { return std::clamp(srgb_from_linear(linear), 0.0, 1.0); };
  return QColor::fromRgbF(float(channel(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s)),
                          float(channel(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s)),
                          float(channel(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)),
                          float(alpha));
}

QColor rgba(int r, int g, int b, int a = 255) { return QColor(r, g, b, a); }

}  // namespace

double oklab_lightness(const QColor& color) { return oklab_from(color.toRgb()).l; }

// Lightness is the cube root of linear light for a grey, so 0.5 stands for a linear 0.125: grey 99
// of 255 counts as dark, grey 100 as light.
bool is_dark_background(const QColor& background) { return oklab_lightness(background) < 0.5; }

QColor tint_accent(const QColor& design, const std::optional<QColor>& accent) {
  if (!accent || accent->alpha() == 0) return design;
  const Oklab own = oklab_from(design.toRgb());
  const Oklab theirs = oklab_from(accent->toRgb());
  // The lightness and alpha come from the design colour, so a grey accent turns the design colour
  // grey but leaves it about as light.
  return color_from({own.l, theirs.a, theirs.b}, design.alphaF());
}

Theme::Theme(QObject* parent) : QObject(parent) {
  // The binding reads the properties through value(), so a change of the link, the chosen scheme
  // or the reported scheme evaluates it again. Chosen 0 with reported 1 gives dark; chosen 2 gives
  // light whatever is reported; 0 for both gives light.
  dark_.setBinding([this] {
    const int scheme = color_scheme();
    return scheme == 0 ? reported_scheme_.value() == 1 : scheme == 1;
  });
  // The scheme's own value is not a colour, but QML reads it: it is announced with the colours.
  scheme_notifier_ = color_scheme_.addNotifier([this] { Q_EMIT changed(); });
  // A colour bound in the walk of a change of scheme observes the theme for the first time.
  const QUntypedBindable members[] = {&scheme_linked_, &color_scheme_, &reported_scheme_, &platform_accent_,
                                      &dark_};
  // The list names all the bindable properties that the class declares.
  reserve_binding_storage(*this, members);
}

namespace {
// The key under which attach leaves the theme on the engine and create finds it.
constexpr const char* theme_property = "quellvista_theme";
}  // namespace

Theme* Theme::create(QQmlEngine* engine, QJSEngine*) {
  if (auto* theme = engine ? qvariant_cast<Theme*>(engine->property(theme_property)) : nullptr) {
    // An engine takes ownership of a singleton that its factory returns. This theme belongs to the
    // caller of attach, so without this line it could be deleted twice.
    QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    return theme;
  }
  auto* own = new Theme(nullptr);
  // No window has initialised this theme, so the factory does it; ownership stays with the engine.
  own->init();
  return own;
}

void Theme::attach(QQmlEngine& engine, Theme& theme) {
  // The engine holds a bare pointer, so the theme must outlive the engine's use of it.
  engine.setProperty(theme_property, QVariant::fromValue(&theme));
}

void Theme::init() {
  // Reads the palette once now, since the filter only hears of later changes.
  follow_palette();
  if (qApp) qApp->installEventFilter(this);
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too, hence the test of
  // `watched`. The event is passed on, not consumed.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) follow_palette();
  return QObject::eventFilter(watched, event);
}

void Theme::follow_palette() {
  // Qt reports no colour scheme here; the desktop's palette lightness stands in for it.
  if (!qGuiApp) return set_reported_scheme(0);
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  // With an application running, the result is 1 or 2; 0 is left for the case without one.
  set_reported_scheme(is_dark_background(window) ? 1 : 2);
}

int Theme::color_scheme() const {
  // While linked, the reported scheme is returned as the scheme itself, so a reported 1 reads as 1
  // here and not as 0.
  return scheme_linked_.value() ? reported_scheme_.value() : color_scheme_.value();
}

void Theme::set_color_scheme(int scheme) {
  // One update: `dark` sees the unlinked scheme and its new value together.
  Qt::beginPropertyUpdateGroup();
  // Nothing sets the link again; after this, following the platform depends on the scheme being 0.
  scheme_linked_ = false;
  color_scheme_ = scheme;
  Qt::endPropertyUpdateGroup();
}

void Theme::set_reported_scheme(int scheme) { reported_scheme_ = scheme; }

// The property notifies through `changed`, so the accent colours are read again when the accent is
// replaced.
void Theme::set_platform_accent(std::optional<QColor> accent) { platform_accent_ = std::move(accent); }

QColor Theme::accent_background() const {
  return tint_accent(dark() ? rgba(0x60, 0xCD, 0xFF) : rgba(0x00, 0x5F, 0xB8), platform_accent_.value());
}
QColor Theme::accent() const { return tint_accent(rgba(0x00, 0x78, 0xD4), platform_accent_.value()); }
// Chosen by the scheme and not by the accent: tint_accent keeps roughly the lightness of the
// design colour, so black stays readable on the dark scheme's light blue and white on the light
// scheme's deep blue.
QColor Theme::on_accent() const { return dark() ? rgba(0, 0, 0) : rgba(0xFF, 0xFF, 0xFF); }
// pick tests the lightness of this colour, about 0.23 for the dark value and 0.99 for the light
// one. Moving either across 0.5 would switch all the pairs chosen by pick.
QColor Theme::window_background() const { return dark() ? rgba(0x1C, 0x1C, 0x1C) : rgba(0xFA, 0xFA, 0xFA); }
QColor Theme::popup_background() const { return dark() ? rgba(0x2C, 0x2C, 0x2C) : rgba(0xF0, 0xF0, 0xF0); }
QColor Theme::popup_entry_text() const { return dark() ? rgba(0xFF, 0xFF, 0xFF) : rgba(0, 0, 0, 0xE6); }
QColor Theme::popup_entry_pressed_text() const {
  return dark() ? rgba(0xFF, 0xFF, 0xFF, 0xC9) : rgba(0, 0, 0, 0x99);
}
QColor Theme::popup_entry_hover() const {
  return dark() ? rgba(0xFF, 0xFF, 0xFF, 0x0F) : rgba(0, 0, 0, 0x0A);
}
QColor Theme::popup_entry_pressed() const {
  return dark() ? rgba(0xFF, 0xFF, 0xFF, 0x0A) : rgba(0, 0, 0, 0x0F);
}
QColor Theme::border() const { return dark() ? rgba(0xFF, 0xFF, 0xFF, 0x14) : rgba(0, 0, 0, 0x73); }
QColor Theme::foreground() const { return dark() ? rgba(0xFF, 0xFF, 0xFF) : rgba(0, 0, 0, 0xE6); }

QGradientStops Theme::control_border() const {
  // The dark border changes within the first twelfth of the gradient, the light one within its
  // last tenth.
  if (dark()) return {{0.0, rgba(0xFF, 0xFF, 0xFF, 0x17)}, {0.0833, rgba(0, 0, 0, 0x12)}};
  return {{0.9058, rgba(0, 0, 0, 0x0F)}, {1.0, rgba(0, 0, 0, 0x29)}};
}
QGradientStops Theme::accent_border() const {
  return {{0.9067, rgba(0xFF, 0xFF, 0xFF, 0x14)}, {1.0, rgba(0, 0, 0, dark() ? 0x24 : 0x66)}};
}
// The stops lie so close to the end that the last colour forms a nearly hard line there instead of
// a blend.
QGradientStops Theme::input_border() const {
  if (dark())
    return {{0.9998, rgba(0xFF, 0xFF, 0xFF, 0x14)},
            {1.0, rgba(0xFF, 0xFF, 0xFF, 0x8A)},
            {1.0, rgba(0xFF, 0xFF, 0xFF, 0x8A)}};
  return {{0.9999, rgba(0, 0, 0, 0x0F)}, {1.0, rgba(0, 0, 0, 0x73)}, {1.0, rgba(0, 0, 0, 0x73)}};
}

QColor Theme::pick(const QColor& dark_value, const QColor& light_value) const {
  // Goes through window_background and so reads dark_, which lets a C++ binding over one of these
  // colours follow the scheme.
  return dark_background() ? dark_value : light_value;
}

QColor Theme::divider() const { return pick(rgba(0x45, 0x45, 0x45), rgba(0xCE, 0xCE, 0xD4)); }
QColor Theme::canvas_background() const { return pick(rgba(0x14, 0x14, 0x14), rgba(0xEB, 0xEB, 0xEB)); }
QColor Theme::caption_text() const { return pick(rgba(0xED, 0xED, 0xED), rgba(0x25, 0x25, 0x29)); }
QColor Theme::secondary_text() const { return pick(rgba(0xB5, 0xB5, 0xB5), rgba(0x60, 0x60, 0x69)); }
QColor Theme::toolbar_on_fill() const { return pick(rgba(0x3D, 0x3D, 0x40), rgba(0xE5, 0xE5, 0xE8)); }
QColor Theme::toolbar_on_tint() const { return pick(rgba(0xED, 0xED, 0xED), rgba(0x25, 0x25, 0x29)); }
QColor Theme::toolbar_hover_fill() const { return pick(rgba(0x33, 0x33, 0x35), rgba(0xEE, 0xEE, 0xEF)); }
QColor Theme::toolbar_off_tint() const { return pick(rgba(0xAA, 0xAA, 0xAD), rgba(0x75, 0x75, 0x7C)); }
// The same in both schemes: black at 112 of 255, about 44 % opaque.
QColor Theme::modal_backdrop() const { return rgba(0, 0, 0, 0x70); }
QColor Theme::card_background() const { return pick(rgba(0x35, 0x35, 0x35), rgba(0xFF, 0xFF, 0xFF)); }
QColor Theme::tool_icon_disabled() const { return pick(rgba(0x81, 0x81, 0x87), rgba(0x9B, 0x9B, 0xA2)); }
QColor Theme::range_message_text() const { return pick(rgba(0xFF, 0xAA, 0xA3), rgba(0xB3, 0x26, 0x1E)); }

QColor Theme::tab_idle_background() const { return pick(rgba(0x27, 0x27, 0x29), rgba(0xEE, 0xEE, 0xEF)); }
// This and the next two borrow other roles, so a change to those colours also moves the tabs.
QColor Theme::tab_hover_background() const { return toolbar_on_fill(); }
QColor Theme::tab_border() const { return toolbar_hover_fill(); }
QColor Theme::tab_focus_ring() const { return secondary_text(); }
QColor Theme::tab_close_hover() const { return pick(rgba(0x46, 0x46, 0x46), rgba(0xDE, 0xDE, 0xE3)); }
QColor Theme::inspector_tab_hover() const { return pick(rgba(0x46, 0x46, 0x46), rgba(0xDE, 0xDE, 0xE3)); }
QColor Theme::inspector_tab_accent() const { return pick(rgba(0x31, 0x89, 0xED), rgba(0x08, 0x6C, 0xCF)); }
QColor Theme::tab_shadow() const { return rgba(0, 0, 0, 0x12); }

AppearanceGlobal::AppearanceGlobal(Theme& theme, QObject* parent) : QObject(parent), theme_(theme) {
  // Relays each change of the theme, even one that leaves the window colour as it was. The theme
  // is held by reference and must outlive this object.
  connect(&theme_, &Theme::changed, this, &AppearanceGlobal::window_color_changed);
}

void AppearanceGlobal::set_appearance(int appearance) {
  // Choosing System at the start returns here, so the theme keeps its initial link to the reported
  // scheme.
  if (appearance == appearance_) return;
  appearance_ = appearance;
  // Light 1 → scheme 2 (light), Dark 2 → scheme 1 (dark), System → 0 (follow the window).
  theme_.set_color_scheme(appearance == 1 ? 2 : appearance == 2 ? 1 : 0);
  // Emitted after the theme has its new scheme, so a listener that reads colours gets the new
  // ones.
  Q_EMIT appearance_changed();
}

QColor AppearanceGlobal::window_color() const { return theme_.window_background(); }

}  // namespace ui
