// The paper roll in a GTK window: every job's dots one under the other, as cut pieces of paper,
// with a dashed line where the paper was cut and a note where the drawer was pulsed. Drawn 1:1
// (one dot one pixel) or halved, so that a whole receipt fits the screen.

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "roll_window.hpp"

namespace kelvara::escpos_view {
namespace {

// Older pieces leave the window (not the folder) once the roll holds more dots than this.
constexpr std::size_t MAX_SHOWN_BYTES = std::size_t{64} << 20;
constexpr double BAND = 30;        // heading above each piece
constexpr double GAP = 18;         // between pieces
constexpr double LEFT = 24;        // grey margin left of the paper
constexpr double NOTES = 190;      // room for the notes right of the paper
constexpr double TOP = 10;
constexpr int DEFAULT_PAPER = 576;  // 80 mm paper until something wider arrives

template <class T>
struct GFree {
  void operator()(T* p) const noexcept { g_object_unref(p); }
};

std::string thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ".");
  return digits;
}

// The till opens centred on the screen, and after this window: a window as wide as a halved
// receipt with its notes, at the right edge of the work area and as tall as it, stays in sight
// beside the till where the screen has room for both. A second printer takes the left edge.
void place_beside_the_till(GtkWindow* window, bool left_edge) {
  constexpr int WIDTH = static_cast<int>(LEFT + DEFAULT_PAPER / 2 + NOTES) + 24;  // and the scroll bar
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) {
    gtk_window_set_default_size(window, WIDTH, 760);
    return;
  }
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int width = std::min(WIDTH, area.width);
  gtk_window_set_default_size(window, width, std::max(200, area.height - 40));  // the title bar
  gtk_window_set_gravity(window, left_edge ? GDK_GRAVITY_NORTH_WEST : GDK_GRAVITY_NORTH_EAST);
  gtk_window_move(window, left_edge ? area.x : area.x + area.width - width, area.y);
}

class Roll {
 public:
  Roll(const RollLook& look, const std::string& address, std::atomic<PrinterMode>& mode, DrawerSensor& drawer,
       Power& power)
      : name_(look.name), address_(address), mode_(mode), drawer_(drawer), power_(power) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), (name_ + " — " + address).c_str());
    place_beside_the_till(GTK_WINDOW(window_), look.left_edge);
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    status_ = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(status_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
    gtk_widget_set_name(status_, "status");
    gtk_widget_set_margin_start(status_, 8);
    gtk_widget_set_margin_end(status_, 8);
    gtk_widget_set_margin_top(status_, 8);
    gtk_box_pack_start(GTK_BOX(box), status_, FALSE, FALSE, 0);
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(bar), 8);
    zoom_ = gtk_toggle_button_new_with_label("Ukuran asli");
    gtk_widget_set_name(zoom_, "zoom");
    g_signal_connect(zoom_, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                       static_cast<Roll*>(self)->scale_ = gtk_toggle_button_get_active(b) ? 1.0 : 0.5;
                       static_cast<Roll*>(self)->relayout(false);
                     }), this);
    GtkWidget* clear = gtk_button_new_with_label("Kosongkan");
    gtk_widget_set_name(clear, "clear");
    g_signal_connect(clear, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       auto* roll = static_cast<Roll*>(self);
                       roll->pieces_.clear();
                       roll->shown_bytes_ = 0;
                       roll->relayout(false);
                     }), this);
    gtk_box_pack_start(GTK_BOX(bar), mode_switch(), FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(bar), clear, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(bar), zoom_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // The drawer on a row of its own: the window stays as narrow as the paper.
    GtkWidget* drawer_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(drawer_bar), 8);
    gtk_widget_set_margin_top(drawer_bar, 0);
    drawer_switches(GTK_BOX(drawer_bar));
    gtk_box_pack_start(GTK_BOX(box), drawer_bar, FALSE, FALSE, 0);

    // Our own scrolling: a roll can be far taller than any window the display server allows.
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    area_ = gtk_drawing_area_new();
    gtk_widget_add_events(area_, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(area_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                       static_cast<Roll*>(self)->draw(cr);
                       return TRUE;
                     }), this);
    g_signal_connect(area_, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer self) -> gboolean {
                       static_cast<Roll*>(self)->scroll(e);
                       return TRUE;
                     }), this);
    g_signal_connect(area_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer self) {
                       static_cast<Roll*>(self)->relayout(false);
                     }), this);
    adjustment_ = gtk_adjustment_new(0, 0, 0, 40, 400, 0);
    g_signal_connect_swapped(adjustment_, "value-changed", G_CALLBACK(gtk_widget_queue_draw), area_);
    GtkWidget* scrollbar = gtk_scrollbar_new(GTK_ORIENTATION_VERTICAL, adjustment_);
    gtk_box_pack_start(GTK_BOX(row), area_, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(row), scrollbar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    update_status();
    gtk_widget_show_all(window_);
  }

  void add(RollJob job) {
    ++received_;
    last_ = job.received;
    shown_bytes_ += job.page.bits.size();
    paper_ = std::max<int>(paper_, static_cast<int>(job.page.width));
    pieces_.push_back(std::move(job));
    while (shown_bytes_ > MAX_SHOWN_BYTES && pieces_.size() > 1) {
      shown_bytes_ -= pieces_.front().page.bits.size();
      pieces_.pop_front();
    }
    relayout(true);
  }

 private:
  // The state the printer answers status in and prints in, the same as --status sets.
  GtkWidget* mode_switch() {
    GtkWidget* box = gtk_combo_box_text_new();
    gtk_widget_set_name(box, "status-mode");
    gtk_widget_set_tooltip_text(box, "Keadaan printer: jawaban status dan apakah struk dicetak");
    for (const std::string_view name : MODE_NAMES) {
      const auto mode = mode_from_name(name);
      gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(box), std::string(name).c_str(),
                                ("Status: " + std::string(mode_label(*mode))).c_str());
    }
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(box), std::string(mode_name(mode_.load())).c_str());
    g_signal_connect(box, "changed", G_CALLBACK(+[](GtkComboBox* b, gpointer self) {
                       const gchar* id = gtk_combo_box_get_active_id(b);
                       const auto mode = id ? mode_from_name(id) : std::nullopt;
                       if (mode) static_cast<Roll*>(self)->mode_ = *mode;
                     }), this);
    return box;
  }

  // Whether the drawer's open switch is wired (the printer then reports an open drawer), and the
  // drawer pushed shut by hand; the button is live while the drawer stands open.
  void drawer_switches(GtkBox* bar) {
    // The power switch shares the row: switched off, the port refuses connections; switched on, the
    // printer is silent a moment while it starts.
    power_switch_ = gtk_check_button_new_with_label("Menyala");
    gtk_widget_set_name(power_switch_, "power");
    gtk_widget_set_tooltip_text(power_switch_, "Daya printer: mati = sambungan ditolak; baru menyala = diam sebentar");
    g_signal_connect(power_switch_, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                       auto* roll = static_cast<Roll*>(self);
                       if (roll->showing_) return;
                       if (gtk_toggle_button_get_active(b)) {
                         roll->power_.switch_on();
                       } else {
                         roll->power_.switch_off();
                       }
                       roll->show_drawer();
                     }), this);
    gtk_box_pack_start(bar, power_switch_, FALSE, FALSE, 0);
    GtkWidget* sensor = gtk_check_button_new_with_label("Sensor laci");
    gtk_widget_set_name(sensor, "drawer-sensor");
    gtk_widget_set_tooltip_text(sensor, "Saklar laci tersambung: printer melaporkan laci terbuka (DLE EOT 1, bit 2)");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(sensor), drawer_.wired());
    g_signal_connect(sensor, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                       static_cast<Roll*>(self)->drawer_.wire(gtk_toggle_button_get_active(b));
                     }), this);
    close_drawer_ = gtk_button_new_with_label("Tutup laci");
    gtk_widget_set_name(close_drawer_, "drawer-close");
    g_signal_connect(close_drawer_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       static_cast<Roll*>(self)->drawer_.close();
                       static_cast<Roll*>(self)->show_drawer();
                     }), this);
    gtk_box_pack_start(bar, sensor, FALSE, FALSE, 0);
    gtk_box_pack_start(bar, close_drawer_, FALSE, FALSE, 0);
    show_drawer();
    // The drawer opens on the serving thread and may close by itself: looked at a few times a second.
    drawer_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, 250, +[](gpointer self) -> gboolean {
                                         static_cast<Roll*>(self)->show_drawer();
                                         return G_SOURCE_CONTINUE;
                                       }, this, nullptr);
    // Not a look past the window's end: the button goes with it.
    g_signal_connect(close_drawer_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* roll = static_cast<Roll*>(self);
                       if (roll->drawer_timer_ != 0) g_source_remove(roll->drawer_timer_);
                       roll->drawer_timer_ = 0;
                     }), this);
  }

  void show_drawer() {
    const auto powered = power_.state();
    showing_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(power_switch_), powered != Power::State::off);
    showing_ = false;
    gtk_button_set_label(GTK_BUTTON(power_switch_), powered == Power::State::off        ? "Mati"
                                                    : powered == Power::State::starting ? "Menyala (memulai…)"
                                                                                        : "Menyala");
    const bool open = drawer_.open();
    gtk_widget_set_sensitive(close_drawer_, open);
    gtk_button_set_label(GTK_BUTTON(close_drawer_), open ? "Laci terbuka · Tutup laci" : "Laci tertutup");
  }

  [[nodiscard]] double piece_height(const RollJob& job) const { return BAND + job.page.height * scale_ + GAP; }

  [[nodiscard]] double roll_height() const {
    double h = TOP;
    for (const auto& piece : pieces_) h += piece_height(piece);
    return h;
  }

  // Keeps the scroll range in step with the roll; a new job scrolls to its top.
  void relayout(bool to_newest) {
    const double page = gtk_widget_get_allocated_height(area_);
    const double total = roll_height();
    double value = gtk_adjustment_get_value(adjustment_);
    if (to_newest && !pieces_.empty()) value = total - piece_height(pieces_.back());
    gtk_adjustment_configure(adjustment_, std::clamp(value, 0.0, std::max(0.0, total - page)), 0, std::max(total, page),
                             40, page * 0.9, page);
    update_status();
    gtk_widget_queue_draw(area_);
  }

  void scroll(const GdkEventScroll* e) {
    double dy = 0;
    if (e->direction == GDK_SCROLL_UP) dy = -80;
    if (e->direction == GDK_SCROLL_DOWN) dy = 80;
    if (e->direction == GDK_SCROLL_SMOOTH) dy = e->delta_y * 80;
    const double upper = gtk_adjustment_get_upper(adjustment_) - gtk_adjustment_get_page_size(adjustment_);
    gtk_adjustment_set_value(adjustment_, std::clamp(gtk_adjustment_get_value(adjustment_) + dy, 0.0, std::max(0.0, upper)));
  }

  void update_status() {
    std::string text = name_ + " di " + address_ + " — ";
    if (received_ == 0) {
      text += "menunggu struk";
    } else {
      text += thousands(received_) + " pekerjaan diterima, terakhir pukul " + last_;
    }
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
  }

  // A text at (x, y), wrapped at `wrap` pixels when given.
  void text(cairo_t* cr, double x, double y, const std::string& s, double size, bool bold = false, double wrap = 0) {
    std::unique_ptr<PangoLayout, GFree<PangoLayout>> layout(pango_cairo_create_layout(cr));
    std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> font(
        pango_font_description_from_string("DejaVu Sans"), &pango_font_description_free);
    pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
    if (bold) pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), s.c_str(), -1);
    if (wrap > 0) pango_layout_set_width(layout.get(), static_cast<int>(wrap * PANGO_SCALE));
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout.get());
  }

  // Paints the rows of one piece that lie between `from` and `to` (dots) at (x, y) of the roll.
  void paint_dots(cairo_t* cr, const Page& page, double x, double y, std::uint32_t from, std::uint32_t to) {
    if (from >= to || page.width == 0) return;
    const int w = static_cast<int>(page.width);
    const int h = static_cast<int>(to - from);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return;
    }
    const int stride = cairo_image_surface_get_stride(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    for (int r = 0; r < h; ++r) {
      auto* out = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(r) * stride);
      for (int c = 0; c < w; ++c) out[c] = page.dot(static_cast<std::uint32_t>(c), from + static_cast<std::uint32_t>(r)) ? 0x101010u : 0xFFFFFFu;
    }
    cairo_surface_mark_dirty(surface);
    cairo_save(cr);
    cairo_translate(cr, x, y + from * scale_);
    cairo_scale(cr, scale_, scale_);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), scale_ < 1 ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
  }

  void draw(cairo_t* cr) {
    const double width = gtk_widget_get_allocated_width(area_);
    const double height = gtk_widget_get_allocated_height(area_);
    const double offset = gtk_adjustment_get_value(adjustment_);
    cairo_set_source_rgb(cr, 0.86, 0.86, 0.88);
    cairo_paint(cr);
    const double paper_w = paper_ * scale_;
    const double x = std::max(LEFT, (width - paper_w - NOTES) / 2);
    if (pieces_.empty()) {
      cairo_set_source_rgb(cr, 0.35, 0.35, 0.4);
      text(cr, x, 24, "Belum ada struk. Cetak dari aplikasi kasir ke printer jaringan " + address_ + ".", 14, false,
           std::max(100.0, width - x - LEFT));
      return;
    }
    double y = TOP - offset;
    for (const auto& piece : pieces_) {
      const double h = piece_height(piece);
      if (y > height) break;
      if (y + h < 0) {
        y += h;
        continue;
      }
      cairo_set_source_rgb(cr, 0.25, 0.25, 0.3);
      std::string heading = "Pekerjaan " + std::to_string(piece.number) + " · " + piece.received + " · " +
                            thousands(piece.bytes) + " byte";
      if (piece.page.height > 0)
        heading += " · " + std::to_string(piece.page.width) + " × " + thousands(piece.page.height) + " titik";
      if (piece.page.clipped) heading += " (terpotong)";
      if (!piece.note.empty()) heading += " · " + piece.note;
      text(cr, x, y + 7, heading, 13, true);
      const double top = y + BAND;
      const double paper_h = piece.page.height * scale_;
      if (piece.page.height > 0) {
        // The paper with a soft shadow, then only the rows on screen.
        cairo_set_source_rgba(cr, 0, 0, 0, 0.12);
        cairo_rectangle(cr, x + 3, top + 3, piece.page.width * scale_, paper_h);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, x, top, piece.page.width * scale_, paper_h);
        cairo_fill(cr);
        const double first = std::max(0.0, -top / scale_);
        const double last = std::min<double>(piece.page.height, (height - top) / scale_ + 1);
        if (last > first) paint_dots(cr, piece.page, x, top, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last));
      }
      const double notes_x = x + std::max<double>(piece.page.width, 8) * scale_ + 14;
      double last_note = -1e9;
      for (const Mark& mark : piece.marks) {
        double my = top + std::min<double>(mark.row, piece.page.height) * scale_;
        if (mark.kind == Mark::Kind::cut) {
          cairo_set_source_rgb(cr, 0.85, 0.15, 0.3);
          const double dashes[] = {6, 4};
          cairo_set_dash(cr, dashes, 2, 0);
          cairo_set_line_width(cr, 1.5);
          cairo_move_to(cr, x - 12, my + 0.5);
          cairo_line_to(cr, notes_x - 4, my + 0.5);
          cairo_stroke(cr);
          cairo_set_dash(cr, nullptr, 0, 0);
        } else {
          cairo_set_source_rgb(cr, 0.1, 0.35, 0.8);
        }
        my = std::max(my - 9, last_note + 18);  // notes at one row do not overlap
        last_note = my;
        text(cr, notes_x, my, mark.kind == Mark::Kind::cut ? "✂ kertas dipotong" : "⇥ laci kasir dibuka", 13);
      }
      y += h;
    }
  }

  std::string name_;
  std::string address_;
  std::atomic<PrinterMode>& mode_;
  DrawerSensor& drawer_;
  Power& power_;
  GtkWidget* power_switch_ = nullptr;
  bool showing_ = false;  // the switch set to the state, not by a hand
  GtkWidget* window_ = nullptr;
  GtkWidget* close_drawer_ = nullptr;
  guint drawer_timer_ = 0;
  GtkWidget* status_ = nullptr;
  GtkWidget* zoom_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkAdjustment* adjustment_ = nullptr;
  std::deque<RollJob> pieces_;
  std::size_t shown_bytes_ = 0;
  std::size_t received_ = 0;
  std::string last_;
  int paper_ = DEFAULT_PAPER;
  double scale_ = 0.5;
};

struct Delivery {
  Roll* roll;
  const std::atomic<bool>* open;
  RollJob job;
};

}  // namespace

bool roll_window_available() noexcept { return true; }

int show_roll(int& argc, char**& argv, const RollLook& look, const std::string& address, std::atomic<PrinterMode>& mode,
              DrawerSensor& drawer, Power& power,
              const std::function<int(const std::function<void(RollJob)>&)>& serve, const std::function<void()>& stop) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "escpos-view: cannot open the display\n");
    return 1;
  }
  Roll roll(look, address, mode, drawer, power);
  std::atomic<bool> open{true};
  // One path onto the main thread: each job travels in a closure that the loop frees after use,
  // or frees unused if the loop is gone.
  const auto shown = [&](RollJob job) {
    if (!open.load()) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
          auto* d = static_cast<Delivery*>(data);
          if (d->open->load()) d->roll->add(std::move(d->job));
          return G_SOURCE_REMOVE;
        },
        new Delivery{&roll, &open, std::move(job)}, +[](gpointer data) { delete static_cast<Delivery*>(data); });
  };
  int status = 0;
  std::thread server([&] { status = serve(shown); });
  gtk_main();
  open = false;
  stop();
  server.join();
  // Jobs that arrived while the window closed are dropped, and their closures freed.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return status;
}

}  // namespace kelvara::escpos_view
