/*
 * Derives the colours of one window from a chosen scheme, the scheme read from the application
 * palette and an optional accent colour. ColorSchemeGlobal stores these inputs and works out a
 * role when it is asked for, so `changed` is the signal to read the roles again. Until
 * set_color_scheme is called, the reported scheme counts as the chosen one. AppearanceGlobal turns
 * its own choice into a scheme and relays `changed` as its window colour signal; it holds a
 * reference, so the scheme must outlive it.
 */
#include "ui/color_scheme.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace ui {
namespace {

double linear_from_srgb(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Undoes linear_from_srgb. Negative input takes the straight branch, so std::pow gets no negative
// base and yields no NaN for colours outside sRGB.
double srgb_from_linear(double c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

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
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

QColor color_from(const Oklab& lab, double alpha) {
  // Cubing undoes the cube roots taken in oklab_from; the second matrix then leads back to linear
  // RGB.
  const double l = std::pow(lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b, 3);
  const double m = std::pow(lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b, 3);
  const double s = std::pow(lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b, 3);
  // The lightness of one colour with the a and b of another can fall outside sRGB, so each channel
  // is clamped to the 0 to 1 that fromRgbF expects.
  auto channel = [](double linear) { return std::clamp(srgb_from_linear(linear), 0.0, 1.0); };
  return QColor::fromRgbF(float(channel(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s)),
                          float(channel(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s)),
                          float(channel(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)),
                          float(alpha));
}

QColor rgba(int r, int g, int b, int a = 255) { return QColor(r, g, b, a); }

}  // namespace

double oklab_lightness(const QColor& color) { return oklab_from(color.toRgb()).l; }

// A grey of 128 has an L of about 0.60 and counts as light; the limit lies near grey 99.
bool is_dark_background(const QColor& background) { return oklab_lightness(background) < 0.5; }

QColor tint_accent(const QColor& design, const std::optional<QColor>& accent) {
  if (!accent || accent->alpha() == 0) return design;
  const Oklab own = oklab_from(design.toRgb());
  const Oklab theirs = oklab_from(accent->toRgb());
  // Alpha comes from the design colour, so a half-transparent accent tints as fully as an opaque
  // one. A grey accent has a and b near 0 and turns the result grey.
  return color_from({own.l, theirs.a, theirs.b}, design.alphaF());
}

ColorSchemeGlobal::ColorSchemeGlobal(QObject* parent) : QObject(parent) {}

// Reads the palette once itself, since the filter reacts only to later changes.
void ColorSchemeGlobal::init() {
  follow_palette();
  if (qApp) qApp->installEventFilter(this);
}

bool ColorSchemeGlobal::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too, hence the test of
  // `watched`.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) follow_palette();
  return QObject::eventFilter(watched, event);
}

void ColorSchemeGlobal::follow_palette() {
  // Qt reports no colour scheme here; the desktop's palette lightness stands in for it.
  if (!qGuiApp) return set_reported_scheme(0);
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  set_reported_scheme(is_dark_background(window) ? 1 : 2);
}

int ColorSchemeGlobal::color_scheme() const { return scheme_linked_ ? reported_scheme_ : color_scheme_; }

void ColorSchemeGlobal::set_color_scheme(int scheme) {
  const bool was_dark = dark();
  const int was_scheme = color_scheme();
  scheme_linked_ = false;
  color_scheme_ = scheme;
  // Both values are compared because one can change alone: with a reported scheme of 1, a first
  // call with 0 moves color_scheme from 1 to 0 while dark stays true.
  if (was_dark != dark() || was_scheme != color_scheme()) emit changed();
}

void ColorSchemeGlobal::set_reported_scheme(int scheme) {
  if (scheme == reported_scheme_) return;
  reported_scheme_ = scheme;
  emit changed();
}

void ColorSchemeGlobal::set_platform_accent(std::optional<QColor> accent) {
  platform_accent_ = std::move(accent);
  emit changed();
}

bool ColorSchemeGlobal::dark() const {
  const int scheme = color_scheme();
  // Scheme 0 defers to the report; a report of 0 gives false, so light is the fallback.
  return scheme == 0 ? reported_scheme_ == 1 : scheme == 1;
}

QColor ColorSchemeGlobal::accent_background() const {
  return tint_accent(dark() ? rgba(0x60, 0xCD, 0xFF) : rgba(0x00, 0x5F, 0xB8), platform_accent_);
}
QColor ColorSchemeGlobal::accent() const { return tint_accent(rgba(0x00, 0x78, 0xD4), platform_accent_); }
QColor ColorSchemeGlobal::on_accent() const { return dark() ? rgba(0, 0, 0) : rgba(0xFF, 0xFF, 0xFF); }
QColor ColorSchemeGlobal::window_background() const {
  return dark() ? rgba(0x1C, 0x1C, 0x1C) : rgba(0xFA, 0xFA, 0xFA);
}
QColor ColorSchemeGlobal::popup_background() const {
  return dark() ? rgba(0x2C, 0x2C, 0x2C) : rgba(0xF0, 0xF0, 0xF0);
}
QColor ColorSchemeGlobal::border() const {
  return dark() ? rgba(0xFF, 0xFF, 0xFF, 0x14) : rgba(0, 0, 0, 0x73);
}
QColor ColorSchemeGlobal::foreground() const { return dark() ? rgba(0xFF, 0xFF, 0xFF) : rgba(0, 0, 0, 0xE6); }

QGradientStops ColorSchemeGlobal::control_border() const {
  if (dark()) return {{0.0, rgba(0xFF, 0xFF, 0xFF, 0x17)}, {0.0833, rgba(0, 0, 0, 0x12)}};
  return {{0.9058, rgba(0, 0, 0, 0x0F)}, {1.0, rgba(0, 0, 0, 0x29)}};
}
QGradientStops ColorSchemeGlobal::accent_border() const {
  return {{0.9067, rgba(0xFF, 0xFF, 0xFF, 0x14)}, {1.0, rgba(0, 0, 0, dark() ? 0x24 : 0x66)}};
}
QGradientStops ColorSchemeGlobal::input_border() const {
  if (dark())
    return {{0.9998, rgba(0xFF, 0xFF, 0xFF, 0x14)},
            {1.0, rgba(0xFF, 0xFF, 0xFF, 0x8A)},
            {1.0, rgba(0xFF, 0xFF, 0xFF, 0x8A)}};
  return {{0.9999, rgba(0, 0, 0, 0x0F)}, {1.0, rgba(0, 0, 0, 0x73)}, {1.0, rgba(0, 0, 0, 0x73)}};
}

QColor ColorSchemeGlobal::pick(const QColor& dark_value, const QColor& light_value) const {
  // The dark window grey 0x1C has an L of about 0.23 and the light 0xFA one above 0.98, so the
  // choice agrees with dark().
  return is_dark_background(window_background()) ? dark_value : light_value;
}

AppearanceGlobal::AppearanceGlobal(ColorSchemeGlobal& scheme, QObject* parent)
    : QObject(parent), scheme_(scheme) {
  connect(&scheme_, &ColorSchemeGlobal::changed, this, &AppearanceGlobal::window_color_changed);
}

void AppearanceGlobal::set_appearance(int appearance) {
  if (appearance == appearance_) return;
  // Stored before the scheme changes, so that a handler of `changed` already reads the new choice.
  appearance_ = appearance;
  // Light 1 → scheme 2 (light), Dark 2 → scheme 1 (dark), System → 0 (follow the window).
  scheme_.set_color_scheme(appearance == 1 ? 2 : appearance == 2 ? 1 : 0);
  emit appearance_changed();
}

QColor AppearanceGlobal::window_color() const { return scheme_.window_background(); }

}  // namespace ui
