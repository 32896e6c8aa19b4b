/*
 * Checks the rules for URIs at the window's edge: which origin one has, whether the window may
 * navigate to it, whether it opens outside, and how file URIs turn into paths. Most tests run a
 * table of inputs through one function and print the input on failure. The last two cover the
 * exchange with the page, where path_for_page and path_from_page must undo each other and
 * paths_from_uri_list yields paths in that same page form.
 */
#include "shell/uri.hpp"

#include <gtest/gtest.h>

namespace quillet::shell {
namespace {

// Scheme and host are lowered, a port is kept and user info is dropped. Without a host the origin
// is empty, as it is for a scheme that starts with a digit.
TEST(ShellUri, origin_of_uris) {
  struct Case {
    const char* uri;
    const char* origin;
  };
  const Case cases[] = {
      {"app://localhost/index.html", "app://localhost"},
      {"APP://LocalHost/x?y#z", "app://localhost"},
      {"app://localhost", "app://localhost"},
      {"http://localhost:5180/", "http://localhost:5180"},
      {"https://user:pw@Example.com/x", "https://example.com"},
      {"about:blank", ""},
      {"file:///etc/hostname", ""},
      {"mailto:someone@example.com", ""},
      {"1app://localhost/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
}

TEST(ShellUri, navigation_stays_on_the_app_origin) {
  const char* origin = "app://localhost";
  // The two about: pages have no origin to compare, so they pass by name; about:config below shows
  // that the scheme alone is not enough.
  for (const char* uri :
       {"app://localhost/index.html", "app://localhost/", "APP://LOCALHOST/help#x", "about:blank", "about:srcdoc"}) {
    EXPECT_TRUE(navigation_allowed(uri, origin)) << uri;
  }
  // Origins must match as a whole: localhost.evil.com merely begins with the right host, and port
  // 81 makes a different origin.
  for (const char* uri :
       {"https://example.com/", "app://evil/index.html", "app://localhost.evil.com/", "app://localhost:81/",
        "app://user@evil/", "file:///etc/passwd", "data:text/html,hi", "javascript:alert(1)", "about:config", ""}) {
    EXPECT_FALSE(navigation_allowed(uri, origin)) << uri;
  }
  EXPECT_TRUE(navigation_allowed("http://localhost:5180/src/main.tsx", "http://localhost:5180"));
  EXPECT_FALSE(navigation_allowed("http://localhost:5181/", "http://localhost:5180"));
}

TEST(ShellUri, only_web_mail_and_phone_links_open_externally) {
  for (const char* uri :
       {"http://example.com", "https://example.com/a?b", "HTTPS://EXAMPLE.COM/", "mailto:a@b.c", "tel:+4930123456"}) {
    EXPECT_TRUE(opens_externally(uri)) << uri;
  }
  // A known scheme is not enough: mailto: and tel: need something after the colon, and web links
  // need a host.
  for (const char* uri : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "app://localhost/index.html",
                          "ftp://example.com/", "smb://host/share", "mailto:", "tel:", "http:/nohost", "https://",
                          "about:blank", "", "x-scheme:thing"}) {
    EXPECT_FALSE(opens_externally(uri)) << uri;
  }
}

TEST(ShellUri, file_uris_become_paths) {
  struct Case {
    const char* uri;
    const char* path;  // nullptr: not a local file
  };
  // Escapes are decoded once, and broken ones such as "%.t" or a final "%2" stay as typed. Query
  // and fragment are cut off. %00 is refused, since a path cannot hold a zero byte.
  const Case cases[] = {
      {"file:///tmp/map.tif", "/tmp/map.tif"},
      {"file:///tmp/map%20one.tif", "/tmp/map one.tif"},
      {"FILE://localhost/tmp/x.tpk", "/tmp/x.tpk"},
      {"file:/tmp/short.tif", "/tmp/short.tif"},
      {"file:///tmp/caf%C3%A9.tif", "/tmp/caf\xc3\xa9.tif"},
      {"file:///tmp/caf%E9.tif", "/tmp/caf\xe9.tif"},  // a lone Latin-1 byte, kept
      {"file:///tmp/100%.tif", "/tmp/100%.tif"},
      {"file:///tmp/a%2", "/tmp/a%2"},
      {"file:///tmp/a%2Fb", "/tmp/a/b"},
      {"file:///tmp/q.tif?x#y", "/tmp/q.tif"},
      {"file://otherhost/tmp/x.tif", nullptr},
      {"file://", nullptr},
      {"file:relative.tif", nullptr},
      {"file:///tmp/a%00b", nullptr},
      {"http://example.com/a.tif", nullptr},
      {"/tmp/bare.tif", nullptr},
  };
  for (const auto& c : cases) {
    auto path = file_uri_to_path(c.uri);
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value()) << c.uri;
    } else {
      // Stops the test here, because the next line reads the optional.
      ASSERT_TRUE(path.has_value()) << c.uri;
      EXPECT_EQ(*path, c.path) << c.uri;
    }
  }
}

TEST(ShellUri, paths_that_are_not_text_reach_the_page_and_come_back_whole) {
  struct Case {
    std::string path, for_page;
  };
  // Only paths that are not UTF-8 become URIs. In those, #, ? and % are escaped too, or decoding
  // would cut the path at # or ?, or misread the %.
  const Case cases[] = {
      {"/tmp/map.tif", "/tmp/map.tif"},
      {"/tmp/caf\xc3\xa9 100%.tif", "/tmp/caf\xc3\xa9 100%.tif"},  // text stays as it is
      {"/tmp/bad\xff\xfe.tif", "file:///tmp/bad%FF%FE.tif"},
      {"/tmp/\xe9t\xe9 #1?/a%b.tif", "file:///tmp/%E9t%E9%20%231%3F/a%25b.tif"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_for_page(c.path), c.for_page) << c.path;
    EXPECT_EQ(path_from_page(path_for_page(c.path)), c.path) << c.path;
  }
  // The folder the page cuts from such a path is a folder too.
  EXPECT_EQ(path_from_page("file:///tmp/%E9t%E9"), "/tmp/\xe9t\xe9");
  EXPECT_EQ(path_from_page("file://"), "/");
  EXPECT_EQ(paths_from_uri_list("file:///tmp/bad%FF.tif\n"), (std::vector<std::string>{"file:///tmp/bad%FF.tif"}));
}

TEST(ShellUri, uri_lists_give_their_file_paths_in_order) {
  // Comments, blank lines and the http link are skipped, spaces around a URI are trimmed, and the
  // last line needs no line ending.
  EXPECT_EQ(paths_from_uri_list("# dragged\r\nfile:///a.tif\r\nhttp://x/y.tif\r\n\r\n  file:///b%20c.tif  \r\n"
                                "file:///d.mbtiles"),
            (std::vector<std::string>{"/a.tif", "/b c.tif", "/d.mbtiles"}));
  EXPECT_EQ(paths_from_uri_list("file:///one.tif\nfile:///two.tif\n"),
            (std::vector<std::string>{"/one.tif", "/two.tif"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
  EXPECT_TRUE(paths_from_uri_list("# only a comment\r\n").empty());
}

}  // namespace
}  // namespace quillet::shell
