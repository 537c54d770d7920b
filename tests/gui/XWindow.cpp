// Test helper for the application under Xvfb, on $DISPLAY:
//   xwindow find TITLE      only looks for such a window
//   xwindow close TITLE     asks each top-level window titled TITLE to close, as a window
//                           manager's close button does (WM_DELETE_WINDOW)
//   xwindow click TITLE X Y sends a left click at X, Y of each such window
//   xwindow wait TITLE SECS looks every 20 ms, in this one process, until such a window shows or
//                           SECS seconds have passed (a poll that costs the machine next to
//                           nothing)
//   xwindow front TITLE [OWNER]
//                           (with a window manager) such a window is the active window and stands
//                           above every other managed window; with OWNER, it is also the
//                           transient of a window titled OWNER. Prints the stacking on failure.
//   xwindow wm SECS         waits, as wait does, until a window manager runs
//   xwindow geometry TITLE  prints X Y WIDTH HEIGHT of such a window's frame, in the root's
//                           coordinates (the window itself when no window manager framed it)
// Only windows that are shown (mapped) count, at any depth below the root, so that a window a
// window manager has put in a frame of its own is found too. Exit status 0 when at least one was
// found (and, for front, when it is in front).
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

xcb_connection_t* c = nullptr;

xcb_atom_t Atom(const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return atom;
}

std::string Property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1024), nullptr);
  std::string value;
  if (r)
    value.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 xcb_get_property_value_length(r));
  std::free(r);
  return value;
}

std::vector<xcb_window_t> Windows(xcb_window_t w, xcb_atom_t property) {
  const std::string bytes = Property(w, property, XCB_ATOM_WINDOW);
  std::vector<xcb_window_t> windows(bytes.size() / sizeof(xcb_window_t));
  if (!windows.empty()) {  // an absent property gives no bytes, and no buffer to copy from
    std::memcpy(windows.data(), bytes.data(), windows.size() * sizeof(xcb_window_t));
  }
  return windows;
}

std::string Title(xcb_window_t w) {
  static const xcb_atom_t netName = Atom("_NET_WM_NAME");
  static const xcb_atom_t utf8 = Atom("UTF8_STRING");
  std::string title = Property(w, netName, utf8);
  return title.empty() ? Property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : title;
}

bool Shown(xcb_window_t w) {
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attributes);
  return shown;
}

// Every shown window titled `wanted` below `parent`, with the child of the root that holds it.
// Qt also keeps an unmapped 1x1 window titled with the application's name: it does not count.
void Find(xcb_window_t parent, xcb_window_t top, const std::string& wanted,
          std::vector<std::pair<xcb_window_t, xcb_window_t>>& found) {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    const xcb_window_t w = children[i];
    if (!Shown(w)) continue;
    const xcb_window_t frame = top ? top : w;
    if (Title(w) == wanted) {
      found.emplace_back(w, frame);
    } else {
      Find(w, frame, wanted, found);
    }
  }
  std::free(tree);
}

void Send(xcb_window_t w, const void* event) {
  xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, static_cast<const char*>(event));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const bool click = argc == 5 && command == "click";
  const bool wait = argc == 4 && command == "wait";
  const bool find = wait || (argc == 3 && command == "find");
  const bool close = argc == 3 && command == "close";
  const bool front = (argc == 3 || argc == 4) && command == "front";
  const bool geometry = argc == 3 && command == "geometry";
  const bool wm = argc == 3 && command == "wm";
  if (!click && !find && !close && !front && !geometry && !wm) {
    std::fprintf(stderr,
                 "usage: xwindow find|close|geometry TITLE | xwindow click TITLE X Y | "
                 "xwindow wait TITLE SECONDS | xwindow front TITLE [OWNER] | xwindow wm SECONDS\n");
    return 2;
  }
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 2;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  if (wm) {
    const xcb_atom_t check = Atom("_NET_SUPPORTING_WM_CHECK");
    bool running = false;
    for (long poll = 0; poll < std::atol(argv[2]) * 50 && !running; ++poll) {
      if (poll > 0) usleep(20000);
      running = !Windows(root, check).empty();
    }
    xcb_disconnect(c);
    return running ? 0 : 1;
  }
  const long polls = wait ? std::atol(argv[3]) * 50 : 1;
  const std::string wanted = argv[2];
  std::vector<std::pair<xcb_window_t, xcb_window_t>> found;
  for (long poll = 0; poll < polls && found.empty(); ++poll) {
    if (poll > 0) usleep(20000);
    Find(root, 0, wanted, found);
  }
  int status = found.empty() ? 1 : 0;
  for (const auto& [w, frame] : found) {
    if (click) {
      for (std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
        xcb_button_press_event_t b{};
        b.response_type = type;
        b.detail = 1;
        b.root = root;
        b.event = w;
        b.event_x = b.root_x = static_cast<std::int16_t>(std::atoi(argv[3]));
        b.event_y = b.root_y = static_cast<std::int16_t>(std::atoi(argv[4]));
        b.same_screen = 1;
        if (type == XCB_BUTTON_RELEASE) b.state = XCB_BUTTON_MASK_1;
        Send(w, &b);
      }
    } else if (close) {
      xcb_client_message_event_t e{};
      e.response_type = XCB_CLIENT_MESSAGE;
      e.format = 32;
      e.window = w;
      e.type = Atom("WM_PROTOCOLS");
      e.data.data32[0] = Atom("WM_DELETE_WINDOW");
      e.data.data32[1] = XCB_CURRENT_TIME;
      Send(w, &e);
    } else if (geometry) {
      xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr);
      if (!g) return 2;
      std::printf("%d %d %d %d\n", g->x, g->y, g->width + 2 * g->border_width,
                  g->height + 2 * g->border_width);
      std::free(g);
    } else if (front) {
      const std::vector<xcb_window_t> active = Windows(root, Atom("_NET_ACTIVE_WINDOW"));
      const std::vector<xcb_window_t> stacking = Windows(root, Atom("_NET_CLIENT_LIST_STACKING"));
      const std::vector<xcb_window_t> owner = Windows(w, XCB_ATOM_WM_TRANSIENT_FOR);
      const bool isActive = active.size() == 1 && active[0] == w;
      const bool onTop = !stacking.empty() && stacking.back() == w;
      const bool owned = argc == 3 || (owner.size() == 1 && Title(owner[0]) == argv[3]);
      if (!isActive || !onTop || !owned) {
        status = 1;
        std::fprintf(stderr, "'%s': %s, %s, owner '%s'; stacking, bottom to top:", wanted.c_str(),
                     isActive ? "active" : "not active", onTop ? "on top" : "not on top",
                     owner.size() == 1 ? Title(owner[0]).c_str() : "");
        for (xcb_window_t s : stacking) std::fprintf(stderr, " '%s'", Title(s).c_str());
        std::fprintf(stderr, "\n");
      }
    }
  }
  xcb_flush(c);
  xcb_disconnect(c);
  return status;
}
