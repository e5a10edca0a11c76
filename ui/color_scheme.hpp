#pragma once
// The two window-wide UI globals: the appearance choice and the colour scheme that follows it.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QGradientStops>
#include <QObject>
#include <optional>

namespace ui {

/// Oklab lightness L (0 to 1) of an sRGB colour; alpha is ignored.
[[nodiscard]] double oklab_lightness(const QColor& color);

/// True when `background` counts as a dark background: its Oklab lightness is below 0.5.
[[nodiscard]] bool is_dark_background(const QColor& background);

/// `design` with the chroma and hue of `accent` in Oklab, keeping the lightness of `design`; `design`
/// itself when there is no accent colour (none, or alpha 0).
[[nodiscard]] QColor tint_accent(const QColor& design, const std::optional<QColor>& accent);

/// The colour roles of one window. `color_scheme` is 0 (follow the scheme the platform reports for the
/// window), 1 (dark) or 2 (light); every role follows `dark`. UI thread only.
class ColorSchemeGlobal : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("one colour scheme is created with each window")
  Q_PROPERTY(int color_scheme READ color_scheme NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(QColor accent_background READ accent_background NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor on_accent READ on_accent NOTIFY changed)
  Q_PROPERTY(QColor on_accent_alt READ on_accent NOTIFY changed)
  Q_PROPERTY(QColor window_background READ window_background NOTIFY changed)
  Q_PROPERTY(QColor popup_background READ popup_background NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
  Q_PROPERTY(bool dark_background READ dark_background NOTIFY changed)

 public:
  explicit ColorSchemeGlobal(QObject* parent = nullptr);

  /// Installs the link to the platform's reported scheme (the application palette's lightness).
  void init();

  [[nodiscard]] int color_scheme() const;
  /// Sets the scheme; this replaces the initial link to the reported scheme for good (0 keeps following
  /// the reported scheme through `dark`).
  void set_color_scheme(int scheme);
  /// The scheme the platform reports: 0 none, 1 dark, 2 light.
  void set_reported_scheme(int scheme);
  /// The platform's accent colour; none or alpha 0 keeps the design colours.
  void set_platform_accent(std::optional<QColor> accent);

  [[nodiscard]] bool dark() const;
  [[nodiscard]] QColor accent_background() const;
  [[nodiscard]] QColor accent() const;
  [[nodiscard]] QColor on_accent() const;
  [[nodiscard]] QColor window_background() const;
  [[nodiscard]] QColor popup_background() const;
  [[nodiscard]] QColor border() const;
  [[nodiscard]] QColor foreground() const;
  [[nodiscard]] QGradientStops control_border() const;
  [[nodiscard]] QGradientStops accent_border() const;
  [[nodiscard]] QGradientStops input_border() const;

  /// The lightness test on `window_background`: true below an Oklab L of 0.5. Components choose between
  /// their own dark and light colours by it.
  [[nodiscard]] bool dark_background() const { return is_dark_background(window_background()); }

  /// `dark_value` on a dark window background, else `light_value`: the lightness test that components
  /// apply to their own colour pairs.
  Q_INVOKABLE QColor pick(const QColor& dark_value, const QColor& light_value) const;

 Q_SIGNALS:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow_palette();

  int color_scheme_ = 0;
  bool scheme_linked_ = true;
  int reported_scheme_ = 0;
  std::optional<QColor> platform_accent_;
};

/// The appearance choice of one window (0 System, 1 Light, 2 Dark) and the window colour that follows
/// the scheme. A change of `appearance` sets the scheme: Light 2, Dark 1, System 0.
class AppearanceGlobal : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("one appearance global is created with each window")
  Q_PROPERTY(int appearance READ appearance NOTIFY appearance_changed)
  Q_PROPERTY(QColor window_color READ window_color NOTIFY window_color_changed)
  Q_PROPERTY(QColor window_color_alt READ window_color NOTIFY window_color_changed)

 public:
  AppearanceGlobal(ColorSchemeGlobal& scheme, QObject* parent = nullptr);

  [[nodiscard]] int appearance() const { return appearance_; }
  void set_appearance(int appearance);
  [[nodiscard]] QColor window_color() const;

 Q_SIGNALS:
  void appearance_changed();
  void window_color_changed();

 private:
  ColorSchemeGlobal& scheme_;
  int appearance_ = 0;
};

}  // namespace ui
