#include "core/url.hpp"

#include <gtest/gtest.h>

namespace zarn::url {
namespace {

TEST(UrlMask, PasswordsAreHiddenAndTheRestKept) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(Post "http://alice:S3cretPw@127.0.0.1:18801/api/client/v1/auth": connection refused)",
       R"(Post "http://alice:***@127.0.0.1:18801/api/client/v1/auth": connection refused)"},
      {"https://bob:pw@h", "https://bob:***@h"},
      {"http://a:p@ss@host:1/x", "http://a:***@host:1/x"},  // the userinfo ends at the last "@"
      {"http://a:pw@h/x?u=http://c:d@e/f", "http://a:***@h/x?u=http://c:***@e/f"},
      {"one http://u:1@a and two https://v:2@b.", "one http://u:***@a and two https://v:***@b."},
      {"http://user@host/x", "http://user@host/x"},      // no password
      {"http://user:@host/", "http://user:@host/"},      // an empty one
      {"http://host:8080/a@b", "http://host:8080/a@b"},  // "@" in the path
      {"no url here: a:b@c", "no url here: a:b@c"},
      {"://x:y@z", "://x:***@z"},
      {"http://", "http://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPasswords(c.in), c.want) << c.in;
}

TEST(UrlForm, HttpBase) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:18801", true},
      {"https://mgmt.example.com", true},
      {"HTTPS://Mgmt.Example.com:443/zarn/v2", true},
      {"http://[::1]:8080/p", true},
      {"http://[::1]", true},
      {"http://alice:pw@h:1/x", true},
      {"http://h/", true},
      {"127.0.0.1:18801", false},  // no scheme
      {"ftp://h", false},
      {"http:/h", false},
      {"http://", false},
      {"http:///path", false},
      {"http://:80", false},
      {"http://h:", false},
      {"http://h:0", false},
      {"http://h:65536", false},
      {"http://h:80a", false},
      {"http://h:1:2", false},
      {"http://[::1", false},
      {"http://[]:80", false},
      {"http://[::1]x", false},
      {"http://h/x?q=1", false},
      {"http://h/#top", false},
      {"http://h x", false},
      {"http://h\\x", false},
      {"http://h/\x01", false},
      {"http://@h", false},
      {"http://a b@h", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHttpBase(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace zarn::url
