// Test helper for the application under Xvfb, on $DISPLAY:
//   xwindow find TITLE      only looks for such a window
//   xwindow close TITLE     asks each top-level window titled TITLE to close, as a window
//                           manager's close button does (WM_DELETE_WINDOW)
//   xwindow click TITLE X Y sends a left click at X, Y of each such window
//   xwindow wait TITLE SECS looks every 20 ms, in this one process, until such a window shows or
//                           SECS seconds have passed (a poll that costs the machine next to
//                           nothing)
// Only windows that are shown (mapped) count. Exit status 0 when at least one was found.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return atom;
}

std::string Title(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1024), nullptr);
  std::string title;
  if (r)
    title.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 xcb_get_property_value_length(r));
  std::free(r);
  return title;
}

}  // namespace

int main(int argc, char** argv) {
  const bool click = argc == 5 && std::strcmp(argv[1], "click") == 0;
  const bool wait = argc == 4 && std::strcmp(argv[1], "wait") == 0;
  const bool find = wait || (argc == 3 && std::strcmp(argv[1], "find") == 0);
  if (!click && !find && !(argc == 3 && std::strcmp(argv[1], "close") == 0)) {
    std::fprintf(stderr,
                 "usage: xwindow find|close TITLE | xwindow click TITLE X Y | "
                 "xwindow wait TITLE SECONDS\n");
    return 2;
  }
  const long polls = wait ? std::atol(argv[3]) * 50 : 1;
  const std::string wanted = argv[2];
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 2;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t deleteWindow = Atom(c, "WM_DELETE_WINDOW");
  const xcb_atom_t netName = Atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
  int asked = 0;
  for (long poll = 0; poll < polls && asked == 0; ++poll) {
    if (poll > 0) usleep(20000);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        const xcb_window_t w = children[i];
        // Shown windows only: Qt also keeps an unmapped 1x1 window titled with the application's
        // name.
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!shown) continue;
        if (Title(c, w, netName, utf8) != wanted &&
            Title(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) != wanted)
          continue;
        ++asked;
        if (find) continue;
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
            xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&b));
          }
          continue;
        }
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = w;
        e.type = protocols;
        e.data.data32[0] = deleteWindow;
        e.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
      }
      std::free(tree);
    }
  }
  xcb_flush(c);
  xcb_disconnect(c);
  return asked ? 0 : 1;
}
