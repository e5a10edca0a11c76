#pragma once
// The window's look: the colour roles of the colour scheme, the colour pairs that the window's own parts
// choose by the lightness test, and the metrics of its layout. The one source of colours and metrics for
// the QML (the singleton `Theme`) and for the window's bound colours; plus the appearance choice.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QGradientStops>
#include <QObject>
#include <QProperty>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace ui {

/// Oklab lightness L (0 to 1) of an sRGB colour; alpha is ignored.
[[nodiscard]] double oklab_lightness(const QColor& color);

/// True when `background` counts as a dark background: its Oklab lightness is below 0.5.
[[nodiscard]] bool is_dark_background(const QColor& background);

/// `design` with the chroma and hue of `accent` in Oklab, keeping the lightness of `design`; `design`
/// itself when there is no accent colour (none, or alpha 0).
[[nodiscard]] QColor tint_accent(const QColor& design, const std::optional<QColor>& accent);

/// The colour scheme and metrics of one window. `color_scheme` is 0 (follow the scheme the platform
/// reports for the window), 1 (dark) or 2 (light); every colour follows `dark`, which is a bindable
/// property, so C++ bindings over the colours follow a change of scheme. In QML it is the singleton
/// `Theme` of the window's engine. UI thread only.
class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int color_scheme READ color_scheme NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed BINDABLE bindable_dark)
  Q_PROPERTY(QColor accent_background READ accent_background NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor on_accent READ on_accent NOTIFY changed)
  Q_PROPERTY(QColor on_accent_alt READ on_accent NOTIFY changed)
  Q_PROPERTY(QColor window_background READ window_background NOTIFY changed)
  Q_PROPERTY(QColor popup_background READ popup_background NOTIFY changed)
  Q_PROPERTY(QColor popup_entry_text READ popup_entry_text NOTIFY changed)
  Q_PROPERTY(QColor popup_entry_pressed_text READ popup_entry_pressed_text NOTIFY changed)
  Q_PROPERTY(QColor popup_entry_hover READ popup_entry_hover NOTIFY changed)
  Q_PROPERTY(QColor popup_entry_pressed READ popup_entry_pressed NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
  Q_PROPERTY(bool dark_background READ dark_background NOTIFY changed)
  // Colour pairs of the window's own parts, dark / light by the lightness test.
  Q_PROPERTY(QColor divider READ divider NOTIFY changed)
  Q_PROPERTY(QColor canvas_background READ canvas_background NOTIFY changed)
  Q_PROPERTY(QColor caption_text READ caption_text NOTIFY changed)
  Q_PROPERTY(QColor secondary_text READ secondary_text NOTIFY changed)
  Q_PROPERTY(QColor toolbar_on_fill READ toolbar_on_fill NOTIFY changed)
  Q_PROPERTY(QColor toolbar_on_tint READ toolbar_on_tint NOTIFY changed)
  Q_PROPERTY(QColor toolbar_hover_fill READ toolbar_hover_fill NOTIFY changed)
  Q_PROPERTY(QColor toolbar_off_tint READ toolbar_off_tint NOTIFY changed)
  // The modal cards over the window: the dimmed backdrop and the card (also the loading pill's fill).
  Q_PROPERTY(QColor modal_backdrop READ modal_backdrop NOTIFY changed)
  Q_PROPERTY(QColor card_background READ card_background NOTIFY changed)
  Q_PROPERTY(QColor tool_icon_disabled READ tool_icon_disabled NOTIFY changed)
  // The same in both appearances.
  Q_PROPERTY(QColor viewport_background READ viewport_background CONSTANT)
  Q_PROPERTY(QColor failure_text READ failure_text CONSTANT)
  // The canvas overlays.
  Q_PROPERTY(QColor roi_outline_stroke READ roi_outline_stroke CONSTANT)
  Q_PROPERTY(QColor selection_outline_stroke READ selection_outline_stroke CONSTANT)
  Q_PROPERTY(QColor selection_handle_fill READ selection_handle_fill CONSTANT)
  // The transformed selection that the selection dialog previews.
  Q_PROPERTY(QColor selection_preview_stroke READ selection_preview_stroke CONSTANT)
  Q_PROPERTY(QColor provisional_outline_stroke READ provisional_outline_stroke CONSTANT)
  Q_PROPERTY(double outline_stroke_width READ outline_stroke_width CONSTANT)
  Q_PROPERTY(double selection_stroke_width READ selection_stroke_width CONSTANT)
  // The Display tab.
  Q_PROPERTY(QColor range_message_text READ range_message_text NOTIFY changed)
  Q_PROPERTY(int display_spacing READ display_spacing CONSTANT)
  Q_PROPERTY(int display_section_spacing READ display_section_spacing CONSTANT)
  Q_PROPERTY(int display_button_spacing READ display_button_spacing CONSTANT)
  Q_PROPERTY(int display_title_font_size READ display_title_font_size CONSTANT)
  Q_PROPERTY(int display_label_width READ display_label_width CONSTANT)
  Q_PROPERTY(int display_strip_height READ display_strip_height CONSTANT)
  Q_PROPERTY(int display_histogram_height READ display_histogram_height CONSTANT)
  Q_PROPERTY(int display_detail_height READ display_detail_height CONSTANT)
  // Metrics of the window's layout, in logical pixels.
  Q_PROPERTY(int window_width READ window_width CONSTANT)
  Q_PROPERTY(int window_height READ window_height CONSTANT)
  Q_PROPERTY(int menu_bar_height READ menu_bar_height CONSTANT)
  Q_PROPERTY(int menu_bar_spacing READ menu_bar_spacing CONSTANT)
  Q_PROPERTY(int tool_palette_width READ tool_palette_width CONSTANT)
  Q_PROPERTY(int tab_strip_height READ tab_strip_height CONSTANT)
  Q_PROPERTY(int button_cluster_height READ button_cluster_height CONSTANT)
  Q_PROPERTY(int button_size READ button_size CONSTANT)
  Q_PROPERTY(int button_spacing READ button_spacing CONSTANT)
  Q_PROPERTY(int channel_row_height READ channel_row_height CONSTANT)
  Q_PROPERTY(int slider_row_height READ slider_row_height CONSTANT)
  Q_PROPERTY(int option_bar_height READ option_bar_height CONSTANT)
  Q_PROPERTY(int status_bar_height READ status_bar_height CONSTANT)
  Q_PROPERTY(int line_width READ line_width CONSTANT)
  Q_PROPERTY(int margin READ margin CONSTANT)
  Q_PROPERTY(int small_margin READ small_margin CONSTANT)
  Q_PROPERTY(int text_margin READ text_margin CONSTANT)
  Q_PROPERTY(int small_font_size READ small_font_size CONSTANT)
  Q_PROPERTY(int status_font_size READ status_font_size CONSTANT)
  Q_PROPERTY(int body_font_size READ body_font_size CONSTANT)
  Q_PROPERTY(int indicator_size READ indicator_size CONSTANT)
  Q_PROPERTY(int ring_stroke READ ring_stroke CONSTANT)
  Q_PROPERTY(int card_radius READ card_radius CONSTANT)
  Q_PROPERTY(int channel_check_from READ channel_check_from CONSTANT)
  Q_PROPERTY(int channel_toggle_width READ channel_toggle_width CONSTANT)
  Q_PROPERTY(int channel_toggle_height READ channel_toggle_height CONSTANT)
  Q_PROPERTY(int combo_height READ combo_height CONSTANT)
  Q_PROPERTY(int panel_slide_ms READ panel_slide_ms CONSTANT)
  Q_PROPERTY(int pill_radius READ pill_radius CONSTANT)
  Q_PROPERTY(int readout_max_width READ readout_max_width CONSTANT)
  Q_PROPERTY(int row_button_min_height READ row_button_min_height CONSTANT)
  Q_PROPERTY(int row_check_min_height READ row_check_min_height CONSTANT)
  Q_PROPERTY(int row_inset READ row_inset CONSTANT)
  Q_PROPERTY(int row_label_min_width READ row_label_min_width CONSTANT)
  Q_PROPERTY(int row_slider_min_height READ row_slider_min_height CONSTANT)
  Q_PROPERTY(int row_padding READ row_padding CONSTANT)
  Q_PROPERTY(int row_spacing READ row_spacing CONSTANT)
  Q_PROPERTY(int status_padding READ status_padding CONSTANT)
  Q_PROPERTY(int status_spacing READ status_spacing CONSTANT)
  Q_PROPERTY(int toggle_radius READ toggle_radius CONSTANT)
  Q_PROPERTY(int tool_button_radius READ tool_button_radius CONSTANT)
  Q_PROPERTY(int tool_button_width READ tool_button_width CONSTANT)
  Q_PROPERTY(int tool_icon_size READ tool_icon_size CONSTANT)
  Q_PROPERTY(int tooltip_delay READ tooltip_delay CONSTANT)
  Q_PROPERTY(int tooltip_offset READ tooltip_offset CONSTANT)
  Q_PROPERTY(int tooltip_inset_x READ tooltip_inset_x CONSTANT)
  Q_PROPERTY(int tooltip_inset_y READ tooltip_inset_y CONSTANT)
  Q_PROPERTY(int tooltip_radius READ tooltip_radius CONSTANT)
  Q_PROPERTY(int palette_top_margin READ palette_top_margin CONSTANT)
  Q_PROPERTY(int palette_side_margin READ palette_side_margin CONSTANT)
  Q_PROPERTY(int palette_spacing READ palette_spacing CONSTANT)
  Q_PROPERTY(int wheel_notch_divisor READ wheel_notch_divisor CONSTANT)
  // The document tabs, the question and text-input dialogs and the History tab.
  Q_PROPERTY(QColor tab_idle_background READ tab_idle_background NOTIFY changed)
  Q_PROPERTY(QColor tab_hover_background READ tab_hover_background NOTIFY changed)
  Q_PROPERTY(QColor tab_border READ tab_border NOTIFY changed)
  Q_PROPERTY(QColor tab_focus_ring READ tab_focus_ring NOTIFY changed)
  Q_PROPERTY(QColor tab_close_hover READ tab_close_hover NOTIFY changed)
  Q_PROPERTY(QColor tab_shadow READ tab_shadow NOTIFY changed)
  // The plane viewer: its panes, crosshair lines, plane labels and rows.
  Q_PROPERTY(QColor crosshair_vertical READ crosshair_vertical CONSTANT)
  Q_PROPERTY(QColor crosshair_horizontal READ crosshair_horizontal CONSTANT)
  Q_PROPERTY(qreal crosshair_opacity READ crosshair_opacity CONSTANT)
  Q_PROPERTY(int plane_row_height READ plane_row_height CONSTANT)
  Q_PROPERTY(int plane_caption_height READ plane_caption_height CONSTANT)
  Q_PROPERTY(int plane_pane_header_height READ plane_pane_header_height CONSTANT)
  Q_PROPERTY(int plane_pane_inset READ plane_pane_inset CONSTANT)
  Q_PROPERTY(int plane_pane_scroll_reserve READ plane_pane_scroll_reserve CONSTANT)
  Q_PROPERTY(int plane_pane_min_side READ plane_pane_min_side CONSTANT)
  Q_PROPERTY(int plane_pane_fit_width READ plane_pane_fit_width CONSTANT)
  Q_PROPERTY(int plane_label_width READ plane_label_width CONSTANT)
  Q_PROPERTY(int plane_label_height READ plane_label_height CONSTANT)
  Q_PROPERTY(int plane_number_width READ plane_number_width CONSTANT)
  Q_PROPERTY(qreal plane_max_zoom READ plane_max_zoom CONSTANT)
  Q_PROPERTY(int tab_height READ tab_height CONSTANT)
  Q_PROPERTY(int tab_top READ tab_top CONSTANT)
  Q_PROPERTY(int tab_radius READ tab_radius CONSTANT)
  Q_PROPERTY(int tab_min_width READ tab_min_width CONSTANT)
  Q_PROPERTY(int tab_max_width READ tab_max_width CONSTANT)
  Q_PROPERTY(int tab_spacing READ tab_spacing CONSTANT)
  Q_PROPERTY(int tab_strip_end_margin READ tab_strip_end_margin CONSTANT)
  Q_PROPERTY(int tab_padding_left READ tab_padding_left CONSTANT)
  Q_PROPERTY(int tab_padding_right READ tab_padding_right CONSTANT)
  Q_PROPERTY(int tab_icon_size READ tab_icon_size CONSTANT)
  Q_PROPERTY(int tab_close_size READ tab_close_size CONSTANT)
  Q_PROPERTY(int tab_close_radius READ tab_close_radius CONSTANT)
  Q_PROPERTY(int tab_title_font_size READ tab_title_font_size CONSTANT)
  Q_PROPERTY(int tab_close_glyph_font_size READ tab_close_glyph_font_size CONSTANT)
  Q_PROPERTY(int dialog_padding READ dialog_padding CONSTANT)
  Q_PROPERTY(int text_input_card_width READ text_input_card_width CONSTANT)
  // The selection dialog's card: its widest, its distance from the top, and the room it leaves below.
  Q_PROPERTY(int selection_card_width READ selection_card_width CONSTANT)
  Q_PROPERTY(int selection_card_top READ selection_card_top CONSTANT)
  Q_PROPERTY(int selection_card_bottom_room READ selection_card_bottom_room CONSTANT)
  Q_PROPERTY(int text_input_spacing READ text_input_spacing CONSTANT)
  Q_PROPERTY(int question_card_width READ question_card_width CONSTANT)
  Q_PROPERTY(int question_spacing READ question_spacing CONSTANT)
  Q_PROPERTY(int dialog_button_spacing READ dialog_button_spacing CONSTANT)
  Q_PROPERTY(int dialog_button_height READ dialog_button_height CONSTANT)
  // The file panels.
  Q_PROPERTY(int file_panel_width READ file_panel_width CONSTANT)
  Q_PROPERTY(int file_panel_list_height READ file_panel_list_height CONSTANT)
  Q_PROPERTY(int file_panel_row_height READ file_panel_row_height CONSTANT)
  // The Export Movie dialog.
  Q_PROPERTY(int movie_card_width READ movie_card_width CONSTANT)
  Q_PROPERTY(int movie_card_height READ movie_card_height CONSTANT)
  Q_PROPERTY(int movie_card_turntable_height READ movie_card_turntable_height CONSTANT)
  Q_PROPERTY(int movie_card_radius READ movie_card_radius CONSTANT)
  Q_PROPERTY(int movie_title_font_size READ movie_title_font_size CONSTANT)
  Q_PROPERTY(int movie_column_spacing READ movie_column_spacing CONSTANT)
  Q_PROPERTY(int movie_grid_row_spacing READ movie_grid_row_spacing CONSTANT)
  Q_PROPERTY(int movie_scroll_bar_width READ movie_scroll_bar_width CONSTANT)
  Q_PROPERTY(int movie_min_content_width READ movie_min_content_width CONSTANT)
  Q_PROPERTY(int movie_progress_height READ movie_progress_height CONSTANT)
  Q_PROPERTY(int history_title_font_size READ history_title_font_size CONSTANT)
  Q_PROPERTY(int history_row_height READ history_row_height CONSTANT)
  Q_PROPERTY(int history_list_max_height READ history_list_max_height CONSTANT)
  Q_PROPERTY(int history_list_min_width READ history_list_min_width CONSTANT)
  Q_PROPERTY(int history_empty_height READ history_empty_height CONSTANT)
  Q_PROPERTY(int history_spacing READ history_spacing CONSTANT)
  // The Preferences dialog.
  Q_PROPERTY(int preferences_card_width READ preferences_card_width CONSTANT)
  Q_PROPERTY(int preferences_spacing READ preferences_spacing CONSTANT)
  // The Analyze Particles dialog.
  Q_PROPERTY(int particles_card_width READ particles_card_width CONSTANT)
  Q_PROPERTY(int particles_spacing READ particles_spacing CONSTANT)
  Q_PROPERTY(int particles_label_font_size READ particles_label_font_size CONSTANT)
  Q_PROPERTY(int section_font_size READ section_font_size CONSTANT)
  // The results panel and its table; the Set Measurements dialog.
  Q_PROPERTY(int results_padding READ results_padding CONSTANT)
  Q_PROPERTY(int results_row_spacing READ results_row_spacing CONSTANT)
  Q_PROPERTY(int results_number_width READ results_number_width CONSTANT)
  Q_PROPERTY(int results_label_min_width READ results_label_min_width CONSTANT)
  Q_PROPERTY(int results_value_width READ results_value_width CONSTANT)
  Q_PROPERTY(int results_table_min_height READ results_table_min_height CONSTANT)
  Q_PROPERTY(int results_header_height READ results_header_height CONSTANT)
  Q_PROPERTY(int results_min_height READ results_min_height CONSTANT)
  Q_PROPERTY(int results_max_height READ results_max_height CONSTANT)
  Q_PROPERTY(int results_grip_height READ results_grip_height CONSTANT)
  Q_PROPERTY(int set_measurements_card_width READ set_measurements_card_width CONSTANT)
  // Subtract Background, the Image Calculator and Measure saved regions.
  Q_PROPERTY(int subtract_background_card_width READ subtract_background_card_width CONSTANT)
  Q_PROPERTY(int calculator_card_width READ calculator_card_width CONSTANT)
  Q_PROPERTY(int analysis_label_font_size READ analysis_label_font_size CONSTANT)
  Q_PROPERTY(int measure_across_card_max_width READ measure_across_card_max_width CONSTANT)
  Q_PROPERTY(int measure_across_title_font_size READ measure_across_title_font_size CONSTANT)
  Q_PROPERTY(int measure_across_field_height READ measure_across_field_height CONSTANT)
  Q_PROPERTY(int measure_across_label_spacing READ measure_across_label_spacing CONSTANT)

  // The docked inspector: its tab buttons, column, optional rows and resize edge.
  Q_PROPERTY(QColor inspector_tab_selected READ inspector_tab_selected NOTIFY changed)
  Q_PROPERTY(QColor inspector_tab_hover READ inspector_tab_hover NOTIFY changed)
  Q_PROPERTY(QColor inspector_tab_accent READ inspector_tab_accent NOTIFY changed)
  Q_PROPERTY(int inspector_padding READ inspector_padding CONSTANT)
  Q_PROPERTY(int inspector_tab_height READ inspector_tab_height CONSTANT)
  Q_PROPERTY(int inspector_tab_spacing READ inspector_tab_spacing CONSTANT)
  Q_PROPERTY(int inspector_accent_bar_height READ inspector_accent_bar_height CONSTANT)
  Q_PROPERTY(int inspector_tab_font_size READ inspector_tab_font_size CONSTANT)
  Q_PROPERTY(int inspector_row_height READ inspector_row_height CONSTANT)
  Q_PROPERTY(int inspector_row_spacing READ inspector_row_spacing CONSTANT)
  Q_PROPERTY(int inspector_hint_spacing READ inspector_hint_spacing CONSTANT)
  Q_PROPERTY(int inspector_hint_title_font_size READ inspector_hint_title_font_size CONSTANT)
  Q_PROPERTY(int inspector_scroll_bar_width READ inspector_scroll_bar_width CONSTANT)
  Q_PROPERTY(int inspector_min_page_height READ inspector_min_page_height CONSTANT)
  Q_PROPERTY(int inspector_page_spacing READ inspector_page_spacing CONSTANT)
  Q_PROPERTY(int inspector_rois_height READ inspector_rois_height CONSTANT)
  Q_PROPERTY(int roi_list_height READ roi_list_height CONSTANT)
  Q_PROPERTY(int roi_button_spacing READ roi_button_spacing CONSTANT)
  Q_PROPERTY(int roi_check_min_height READ roi_check_min_height CONSTANT)
  Q_PROPERTY(int inspector_resize_grip READ inspector_resize_grip CONSTANT)
  Q_PROPERTY(int inspector_resize_reach READ inspector_resize_reach CONSTANT)
  Q_PROPERTY(qreal inspector_divider_opacity READ inspector_divider_opacity CONSTANT)
  // The tile overview and the side-by-side comparison: cells and panes, their dividers, the linked cursor.
  Q_PROPERTY(QColor tile_image_background READ tile_image_background CONSTANT)
  Q_PROPERTY(QColor linked_cursor_outline READ linked_cursor_outline CONSTANT)
  Q_PROPERTY(QColor linked_cursor_line READ linked_cursor_line CONSTANT)
  Q_PROPERTY(int tile_frame_inset READ tile_frame_inset CONSTANT)
  Q_PROPERTY(int tile_caption_reserve READ tile_caption_reserve CONSTANT)
  Q_PROPERTY(int tile_title_offset READ tile_title_offset CONSTANT)
  Q_PROPERTY(int tile_title_height READ tile_title_height CONSTANT)
  Q_PROPERTY(int tile_title_inset READ tile_title_inset CONSTANT)
  Q_PROPERTY(int tile_title_font_size READ tile_title_font_size CONSTANT)
  Q_PROPERTY(int splitter_width READ splitter_width CONSTANT)
  Q_PROPERTY(int splitter_bar_width READ splitter_bar_width CONSTANT)
  Q_PROPERTY(int splitter_step READ splitter_step CONSTANT)
  Q_PROPERTY(int splitter_big_step READ splitter_big_step CONSTANT)
  Q_PROPERTY(int linked_cursor_size READ linked_cursor_size CONSTANT)
  Q_PROPERTY(int linked_cursor_outline_width READ linked_cursor_outline_width CONSTANT)
  Q_PROPERTY(int option_bar_padding READ option_bar_padding CONSTANT)
  Q_PROPERTY(int option_bar_spacing READ option_bar_spacing CONSTANT)

 public:
  // Not default-constructible, so that QML takes the singleton from `create`.
  explicit Theme(QObject* parent);

  /// The theme of the window that owns `engine` (see `attach`); the QML singleton's factory. An engine
  /// without a window gets a theme of its own.
  static Theme* create(QQmlEngine* engine, QJSEngine* script_engine);
  /// Makes `theme` the singleton `Theme` of `engine`; the caller keeps ownership.
  static void attach(QQmlEngine& engine, Theme& theme);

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

  [[nodiscard]] bool dark() const { return dark_.value(); }
  [[nodiscard]] QBindable<bool> bindable_dark() { return &dark_; }
  [[nodiscard]] QColor accent_background() const;
  [[nodiscard]] QColor accent() const;
  [[nodiscard]] QColor on_accent() const;
  [[nodiscard]] QColor window_background() const;
  [[nodiscard]] QColor popup_background() const;
  /// The entries of a popup list: white or black at the scheme's alphas, for the text and the backgrounds
  /// of the hovered and the pressed entry.
  [[nodiscard]] QColor popup_entry_text() const;
  [[nodiscard]] QColor popup_entry_pressed_text() const;
  [[nodiscard]] QColor popup_entry_hover() const;
  [[nodiscard]] QColor popup_entry_pressed() const;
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

  [[nodiscard]] QColor divider() const;
  [[nodiscard]] QColor canvas_background() const;
  [[nodiscard]] QColor caption_text() const;
  [[nodiscard]] QColor secondary_text() const;
  [[nodiscard]] QColor toolbar_on_fill() const;
  [[nodiscard]] QColor toolbar_on_tint() const;
  [[nodiscard]] QColor toolbar_hover_fill() const;
  [[nodiscard]] QColor toolbar_off_tint() const;
  [[nodiscard]] QColor modal_backdrop() const;
  [[nodiscard]] QColor card_background() const;
  [[nodiscard]] QColor tool_icon_disabled() const;
  [[nodiscard]] static QColor viewport_background() { return QColor(0x25, 0x29, 0x30); }
  [[nodiscard]] static QColor failure_text() { return QColor(0xC0, 0xC5, 0xCD); }
  // The canvas overlays: region outlines, the selection and its handles, the outline being drawn; strokes
  // in screen pixels (1 px for the regions and the handles, 1.5 px for the selection and the drawn outline).
  [[nodiscard]] static QColor roi_outline_stroke() { return QColor(0x00, 0xD0, 0xFF); }
  [[nodiscard]] static QColor selection_outline_stroke() { return QColor(0xFF, 0xD4, 0x00); }
  [[nodiscard]] static QColor selection_preview_stroke() { return QColor(0x00, 0xFF, 0xFF); }
  [[nodiscard]] static QColor selection_handle_fill() { return QColor(0x20, 0x20, 0x20); }
  [[nodiscard]] static QColor provisional_outline_stroke() { return QColor(0x00, 0xE0, 0xFF); }
  [[nodiscard]] static constexpr double outline_stroke_width() { return 1.0; }
  [[nodiscard]] static constexpr double selection_stroke_width() { return 1.5; }
  // The Display tab: its column, the muted texts (`secondary_text`) and the range message.
  [[nodiscard]] QColor range_message_text() const;
  [[nodiscard]] static constexpr int display_spacing() { return 8; }
  [[nodiscard]] static constexpr int display_section_spacing() { return 4; }
  [[nodiscard]] static constexpr int display_button_spacing() { return 6; }
  [[nodiscard]] static constexpr int display_title_font_size() { return 14; }
  [[nodiscard]] static constexpr int display_label_width() { return 70; }
  [[nodiscard]] static constexpr int display_strip_height() { return 14; }
  [[nodiscard]] static constexpr int display_histogram_height() { return 96; }
  [[nodiscard]] static constexpr int display_detail_height() { return 28; }

  [[nodiscard]] static constexpr int window_width() { return 1250; }
  [[nodiscard]] static constexpr int window_height() { return 780; }
  [[nodiscard]] static constexpr int min_window_width() { return 800; }
  [[nodiscard]] static constexpr int min_window_height() { return 600; }
  [[nodiscard]] static constexpr int menu_bar_height() { return 28; }
  [[nodiscard]] static constexpr int menu_bar_spacing() { return 14; }
  [[nodiscard]] static constexpr int tool_palette_width() { return 48; }
  [[nodiscard]] static constexpr int tab_strip_height() { return 42; }
  [[nodiscard]] static constexpr int button_cluster_height() { return 40; }
  [[nodiscard]] static constexpr int button_size() { return 32; }
  [[nodiscard]] static constexpr int button_spacing() { return 4; }
  [[nodiscard]] static constexpr int channel_row_height() { return 44; }
  [[nodiscard]] static constexpr int slider_row_height() { return 36; }
  [[nodiscard]] static constexpr int option_bar_height() { return 36; }
  [[nodiscard]] static constexpr int status_bar_height() { return 26; }
  [[nodiscard]] static constexpr int line_width() { return 1; }
  [[nodiscard]] static constexpr int margin() { return 8; }
  [[nodiscard]] static constexpr int small_margin() { return 4; }
  [[nodiscard]] static constexpr int text_margin() { return 10; }
  [[nodiscard]] static constexpr int small_font_size() { return 11; }
  [[nodiscard]] static constexpr int status_font_size() { return 12; }
  [[nodiscard]] static constexpr int body_font_size() { return 13; }
  [[nodiscard]] static constexpr int indicator_size() { return 24; }
  [[nodiscard]] static constexpr int ring_stroke() { return 3; }
  [[nodiscard]] static constexpr int card_radius() { return 8; }
  [[nodiscard]] static constexpr int channel_check_from() { return 9; }
  [[nodiscard]] static constexpr int channel_toggle_width() { return 24; }
  [[nodiscard]] static constexpr int channel_toggle_height() { return 22; }
  [[nodiscard]] static constexpr int combo_height() { return 32; }
  [[nodiscard]] static constexpr int panel_slide_ms() { return 160; }
  [[nodiscard]] static constexpr int pill_radius() { return 9; }
  [[nodiscard]] static constexpr int readout_max_width() { return 400; }
  [[nodiscard]] static constexpr int row_button_min_height() { return 32; }
  [[nodiscard]] static constexpr int row_check_min_height() { return 18; }
  [[nodiscard]] static constexpr int row_inset() { return 6; }
  [[nodiscard]] static constexpr int row_label_min_width() { return 64; }
  [[nodiscard]] static constexpr int row_slider_min_height() { return 20; }
  [[nodiscard]] static constexpr int row_padding() { return 10; }
  [[nodiscard]] static constexpr int row_spacing() { return 10; }
  [[nodiscard]] static constexpr int status_padding() { return 8; }
  [[nodiscard]] static constexpr int status_spacing() { return 12; }
  [[nodiscard]] static constexpr int toggle_radius() { return 4; }
  [[nodiscard]] static constexpr int tool_button_radius() { return 8; }
  [[nodiscard]] static constexpr int tool_button_width() { return 34; }
  [[nodiscard]] static constexpr int tool_icon_size() { return 18; }
  [[nodiscard]] static constexpr int tooltip_delay() { return 500; }
  [[nodiscard]] static constexpr int tooltip_offset() { return 8; }
  // The tooltip popup: its text inset 9 px left and right, 6 px top and bottom; corner radius 4.
  [[nodiscard]] static constexpr int tooltip_inset_x() { return 9; }
  [[nodiscard]] static constexpr int tooltip_inset_y() { return 6; }
  [[nodiscard]] static constexpr int tooltip_radius() { return 4; }
  // The tool palette: 8 px above the first button, 7 px beside the buttons, 4 px between them.
  [[nodiscard]] static constexpr int palette_top_margin() { return 8; }
  [[nodiscard]] static constexpr int palette_side_margin() { return 7; }
  [[nodiscard]] static constexpr int palette_spacing() { return 4; }
  [[nodiscard]] static constexpr int wheel_notch_divisor() { return 8; }
  // The document tabs (the active one takes `card_background`, its title `caption_text`, the others'
  // titles, the icon and the close glyph `secondary_text`), the dialogs and the History tab.
  [[nodiscard]] QColor tab_idle_background() const;
  [[nodiscard]] QColor tab_hover_background() const;
  [[nodiscard]] QColor tab_border() const;
  [[nodiscard]] QColor tab_focus_ring() const;
  [[nodiscard]] QColor tab_close_hover() const;
  [[nodiscard]] QColor tab_shadow() const;
  [[nodiscard]] static constexpr int tab_height() { return 32; }
  [[nodiscard]] static constexpr int tab_top() { return 5; }
  [[nodiscard]] static constexpr int tab_radius() { return 7; }
  [[nodiscard]] static constexpr int tab_min_width() { return 140; }
  [[nodiscard]] static constexpr int tab_max_width() { return 240; }
  [[nodiscard]] static constexpr int tab_spacing() { return 6; }
  [[nodiscard]] static constexpr int tab_strip_end_margin() { return 8; }
  [[nodiscard]] static constexpr int tab_padding_left() { return 10; }
  [[nodiscard]] static constexpr int tab_padding_right() { return 5; }
  [[nodiscard]] static constexpr int tab_icon_size() { return 15; }
  [[nodiscard]] static constexpr int tab_close_size() { return 20; }
  [[nodiscard]] static constexpr int tab_close_radius() { return 5; }
  [[nodiscard]] static constexpr int tab_title_font_size() { return 12; }
  [[nodiscard]] static constexpr int tab_close_glyph_font_size() { return 16; }
  [[nodiscard]] static constexpr int dialog_padding() { return 16; }
  [[nodiscard]] static constexpr int text_input_card_width() { return 320; }
  [[nodiscard]] static constexpr int selection_card_width() { return 360; }
  [[nodiscard]] static constexpr int selection_card_top() { return 64; }
  [[nodiscard]] static constexpr int selection_card_bottom_room() { return 80; }
  [[nodiscard]] static constexpr int text_input_spacing() { return 12; }
  [[nodiscard]] static constexpr int question_card_width() { return 380; }
  [[nodiscard]] static constexpr int question_spacing() { return 14; }
  [[nodiscard]] static constexpr int dialog_button_spacing() { return 8; }
  [[nodiscard]] static constexpr int dialog_button_height() { return 32; }
  // The file panels: the card's width, the tallest list it shows and one row of the list.
  [[nodiscard]] static constexpr int file_panel_width() { return 620; }
  [[nodiscard]] static constexpr int file_panel_list_height() { return 320; }
  [[nodiscard]] static constexpr int file_panel_row_height() { return 24; }
  // The Export Movie dialog: its card and column; rows use the dialog buttons' height and spacing.
  [[nodiscard]] static constexpr int movie_card_width() { return 440; }
  [[nodiscard]] static constexpr int movie_card_height() { return 350; }
  [[nodiscard]] static constexpr int movie_card_turntable_height() { return 390; }
  [[nodiscard]] static constexpr int movie_card_radius() { return 10; }
  [[nodiscard]] static constexpr int movie_title_font_size() { return 16; }
  [[nodiscard]] static constexpr int movie_column_spacing() { return 12; }
  [[nodiscard]] static constexpr int movie_grid_row_spacing() { return 4; }
  [[nodiscard]] static constexpr int movie_scroll_bar_width() { return 14; }
  [[nodiscard]] static constexpr int movie_min_content_width() { return 50; }
  [[nodiscard]] static constexpr int movie_progress_height() { return 3; }
  [[nodiscard]] static constexpr int history_title_font_size() { return 14; }
  [[nodiscard]] static constexpr int history_row_height() { return 32; }
  [[nodiscard]] static constexpr int history_list_max_height() { return 260; }
  [[nodiscard]] static constexpr int history_list_min_width() { return 50; }
  [[nodiscard]] static constexpr int history_empty_height() { return 126; }
  [[nodiscard]] static constexpr int history_spacing() { return 12; }
  // The docked inspector (the selected tab takes `card_background`, the 3-D hint `secondary_text`).
  [[nodiscard]] QColor inspector_tab_selected() const { return card_background(); }
  [[nodiscard]] QColor inspector_tab_hover() const;
  [[nodiscard]] QColor inspector_tab_accent() const;
  [[nodiscard]] static constexpr int inspector_padding() { return 10; }
  [[nodiscard]] static constexpr int inspector_tab_height() { return 30; }
  [[nodiscard]] static constexpr int inspector_tab_spacing() { return 2; }
  [[nodiscard]] static constexpr int inspector_accent_bar_height() { return 2; }
  [[nodiscard]] static constexpr int inspector_tab_font_size() { return 11; }
  [[nodiscard]] static constexpr int inspector_row_height() { return 30; }
  [[nodiscard]] static constexpr int inspector_row_spacing() { return 6; }
  [[nodiscard]] static constexpr int inspector_hint_spacing() { return 8; }
  [[nodiscard]] static constexpr int inspector_hint_title_font_size() { return 14; }
  [[nodiscard]] static constexpr int inspector_scroll_bar_width() { return 14; }
  [[nodiscard]] static constexpr int inspector_min_page_height() { return 50; }
  [[nodiscard]] static constexpr int inspector_page_spacing() { return 14; }
  /// The ROIs page's height; in the detached window its least, the page taking a taller page area whole.
  [[nodiscard]] static constexpr int inspector_rois_height() { return 320; }
  /// The ROIs tab: the region list's preferred height, the gap between buttons of a row, the Show All box.
  [[nodiscard]] static constexpr int roi_list_height() { return 160; }
  [[nodiscard]] static constexpr int roi_button_spacing() { return 4; }
  [[nodiscard]] static constexpr int roi_check_min_height() { return 18; }
  [[nodiscard]] static constexpr int inspector_resize_grip() { return 7; }
  [[nodiscard]] static constexpr int inspector_resize_reach() { return 3; }
  [[nodiscard]] static constexpr qreal inspector_divider_opacity() { return 0.5; }
  [[nodiscard]] static constexpr int preferences_card_width() { return 460; }
  [[nodiscard]] static constexpr int preferences_spacing() { return 10; }
  [[nodiscard]] static constexpr int particles_card_width() { return 460; }
  [[nodiscard]] static constexpr int particles_spacing() { return 10; }
  [[nodiscard]] static constexpr int particles_label_font_size() { return 12; }
  [[nodiscard]] static constexpr int section_font_size() { return 14; }
  [[nodiscard]] static constexpr int results_padding() { return 6; }
  [[nodiscard]] static constexpr int results_row_spacing() { return 4; }
  [[nodiscard]] static constexpr int results_number_width() { return 36; }
  [[nodiscard]] static constexpr int results_label_min_width() { return 90; }
  [[nodiscard]] static constexpr int results_value_width() { return 84; }
  [[nodiscard]] static constexpr int results_table_min_height() { return 200; }
  [[nodiscard]] static constexpr int results_header_height() { return 32; }
  [[nodiscard]] static constexpr int results_min_height() { return 140; }
  [[nodiscard]] static constexpr int results_max_height() { return 500; }
  [[nodiscard]] static constexpr int results_grip_height() { return 6; }
  [[nodiscard]] static constexpr int set_measurements_card_width() { return 420; }
  [[nodiscard]] static constexpr int subtract_background_card_width() { return 320; }
  [[nodiscard]] static constexpr int calculator_card_width() { return 360; }
  [[nodiscard]] static constexpr int analysis_label_font_size() { return 12; }
  [[nodiscard]] static constexpr int measure_across_card_max_width() { return 490; }
  [[nodiscard]] static constexpr int measure_across_title_font_size() { return 18; }
  [[nodiscard]] static constexpr int measure_across_field_height() { return 32; }
  [[nodiscard]] static constexpr int measure_across_label_spacing() { return 4; }
  [[nodiscard]] static QColor tile_image_background() { return QColor(0x25, 0x29, 0x30); }
  [[nodiscard]] static QColor linked_cursor_outline() { return QColor(0x15, 0x15, 0x15); }
  [[nodiscard]] static QColor linked_cursor_line() { return QColor(0xFF, 0xD6, 0x00); }
  /// The frame around a tile's image box on each side; the box is 2 × this narrower than the tile.
  [[nodiscard]] static constexpr int tile_frame_inset() { return 3; }
  /// What the frame and the title take off a tile's height.
  [[nodiscard]] static constexpr int tile_caption_reserve() { return 28; }
  /// The title's distance above the tile's bottom edge, its height and font size.
  [[nodiscard]] static constexpr int tile_title_offset() { return 22; }
  [[nodiscard]] static constexpr int tile_title_height() { return 20; }
  [[nodiscard]] static constexpr int tile_title_inset() { return 6; }
  [[nodiscard]] static constexpr int tile_title_font_size() { return 11; }
  [[nodiscard]] static constexpr int splitter_width() { return 8; }
  [[nodiscard]] static constexpr int splitter_bar_width() { return 2; }
  /// An arrow key moves a divider by this much, with the meta modifier by the big step.
  [[nodiscard]] static constexpr int splitter_step() { return 10; }
  [[nodiscard]] static constexpr int splitter_big_step() { return 50; }
  [[nodiscard]] static constexpr int linked_cursor_size() { return 14; }
  [[nodiscard]] static constexpr int linked_cursor_outline_width() { return 3; }
  [[nodiscard]] static constexpr int option_bar_padding() { return 6; }
  [[nodiscard]] static constexpr int option_bar_spacing() { return 12; }
  [[nodiscard]] static QColor crosshair_vertical() { return QColor(0xFF, 0xB6, 0x5A); }
  [[nodiscard]] static QColor crosshair_horizontal() { return QColor(0x61, 0xDD, 0xD7); }
  /// Just below 1, so that the scene graph draws the crosshair lines blended. The software scene graph
  /// repaints a changed picture over an opaque item that covers no whole pixel (a one-pixel line at a
  /// fractional position) without painting the item again; a blended item is repainted over it.
  [[nodiscard]] static constexpr qreal crosshair_opacity() { return 0.999; }
  [[nodiscard]] static constexpr int plane_row_height() { return 34; }
  [[nodiscard]] static constexpr int plane_caption_height() { return 18; }
  [[nodiscard]] static constexpr int plane_pane_header_height() { return 30; }
  [[nodiscard]] static constexpr int plane_pane_inset() { return 6; }
  [[nodiscard]] static constexpr int plane_pane_scroll_reserve() { return 16; }
  [[nodiscard]] static constexpr int plane_pane_min_side() { return 50; }
  [[nodiscard]] static constexpr int plane_pane_fit_width() { return 44; }
  [[nodiscard]] static constexpr int plane_label_width() { return 50; }
  [[nodiscard]] static constexpr int plane_label_height() { return 30; }
  [[nodiscard]] static constexpr int plane_number_width() { return 90; }
  [[nodiscard]] static constexpr qreal plane_max_zoom() { return 16.0; }

 Q_SIGNALS:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow_palette();

  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Theme, bool, scheme_linked_, true)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Theme, int, color_scheme_, 0)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Theme, int, reported_scheme_, 0)
  Q_OBJECT_BINDABLE_PROPERTY(Theme, std::optional<QColor>, platform_accent_, &Theme::changed)
  Q_OBJECT_BINDABLE_PROPERTY(Theme, bool, dark_, &Theme::changed)
  QPropertyNotifier scheme_notifier_;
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
  AppearanceGlobal(Theme& theme, QObject* parent = nullptr);

  [[nodiscard]] int appearance() const { return appearance_; }
  void set_appearance(int appearance);
  [[nodiscard]] QColor window_color() const;

 Q_SIGNALS:
  void appearance_changed();
  void window_color_changed();

 private:
  Theme& theme_;
  int appearance_ = 0;
};

}  // namespace ui
