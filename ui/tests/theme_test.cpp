#include "ui/style/theme.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace ui {
namespace {

TEST(Oklab, LightnessOfTheSchemeBackgrounds) {
  EXPECT_NEAR(oklab_lightness(QColor(255, 255, 255)), 1.0, 1e-4);
  EXPECT_NEAR(oklab_lightness(QColor(0, 0, 0)), 0.0, 1e-9);
  // sRGB mid grey (#777777) lies at L ≈ 0.57; the dark background well below 0.5, the light one above.
  EXPECT_NEAR(oklab_lightness(QColor(0x77, 0x77, 0x77)), 0.5693, 1e-3);
  EXPECT_TRUE(is_dark_background(QColor(0x1C, 0x1C, 0x1C)));
  EXPECT_FALSE(is_dark_background(QColor(0xFA, 0xFA, 0xFA)));
  // Alpha does not enter the test; the lightness of pure blue is low although its HSL lightness is 0.5.
  EXPECT_TRUE(is_dark_background(QColor(0, 0, 255)));
  EXPECT_FALSE(is_dark_background(QColor(255, 255, 0, 10)));
}

TEST(Oklab, AccentTintKeepsTheDesignLightness) {
  const QColor design(0x00, 0x5F, 0xB8);
  EXPECT_EQ(tint_accent(design, std::nullopt), design);
  EXPECT_EQ(tint_accent(design, QColor(0, 0, 0, 0)), design);
  const QColor tinted = tint_accent(design, QColor(0xE0, 0x30, 0x30));
  EXPECT_NEAR(oklab_lightness(tinted), oklab_lightness(design), 0.01);
  EXPECT_GT(tinted.red(), tinted.blue());  // the hue came from the red accent
}

TEST(ColorScheme, AppearanceChoosesTheSchemeAndSystemFollowsThePlatform) {
  Theme scheme(nullptr);
  AppearanceGlobal appearance(scheme);
  scheme.set_reported_scheme(1);  // the platform reports dark
  EXPECT_TRUE(scheme.dark());
  EXPECT_EQ(scheme.window_background(), QColor(0x1C, 0x1C, 0x1C));
  EXPECT_EQ(scheme.accent_background(), QColor(0x60, 0xCD, 0xFF));
  EXPECT_EQ(scheme.foreground(), QColor(0xFF, 0xFF, 0xFF));

  appearance.set_appearance(1);  // Light while the system is dark
  EXPECT_FALSE(scheme.dark());
  EXPECT_EQ(scheme.color_scheme(), 2);
  EXPECT_EQ(scheme.window_background(), QColor(0xFA, 0xFA, 0xFA));
  EXPECT_EQ(appearance.window_color(), QColor(0xFA, 0xFA, 0xFA));
  EXPECT_EQ(scheme.foreground(), QColor(0, 0, 0, 0xE6));
  EXPECT_EQ(scheme.accent_background(), QColor(0x00, 0x5F, 0xB8));

  appearance.set_appearance(2);
  EXPECT_TRUE(scheme.dark());
  EXPECT_EQ(scheme.color_scheme(), 1);

  appearance.set_appearance(0);  // System follows the platform again, and its changes
  EXPECT_EQ(scheme.color_scheme(), 0);
  EXPECT_TRUE(scheme.dark());
  scheme.set_reported_scheme(2);
  EXPECT_FALSE(scheme.dark());
  EXPECT_EQ(scheme.pick(QColor(1, 1, 1), QColor(2, 2, 2)), QColor(2, 2, 2));

  QSignalSpy spy(&appearance, &AppearanceGlobal::appearance_changed);
  appearance.set_appearance(0);  // unchanged: nothing happens
  EXPECT_EQ(spy.count(), 0);
}

TEST(ColorScheme, NoReportedSchemeIsLight) {
  Theme scheme(nullptr);
  scheme.set_reported_scheme(0);
  EXPECT_FALSE(scheme.dark());
  EXPECT_EQ(scheme.border(), QColor(0, 0, 0, 0x73));
  EXPECT_EQ(scheme.popup_background(), QColor(0xF0, 0xF0, 0xF0));
}

// A colour bound while the scheme announces its change observes the theme for the first time; the scheme
// still notifies every later change, and the colour follows each.
TEST(ColorScheme, TheSchemeKeepsNotifyingAfterAColourFirstBindsTheTheme) {
  Theme theme(nullptr);
  QProperty<QColor> colour;
  QObject::connect(&theme, &Theme::changed, [&] {
    if (!colour.hasBinding()) colour.setBinding([&] { return theme.accent_background(); });
  });
  for (const int scheme : {1, 2, 1, 2}) {
    theme.set_color_scheme(scheme);
    EXPECT_EQ(theme.dark(), scheme == 1) << scheme;
    EXPECT_EQ(colour.value(), scheme == 1 ? QColor(0x60, 0xCD, 0xFF) : QColor(0x00, 0x5F, 0xB8)) << scheme;
  }
}

}  // namespace
}  // namespace ui
