#include "base/curl_loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/http_client.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;

TEST(CurlLoader, LoadsEveryFunction) {
  auto api = curlApi();
  ASSERT_TRUE(api.has_value()) << api.error().message();
  EXPECT_TRUE(curlLoaded());
  // The same table every time.
  EXPECT_EQ(*curlApi(), *api);
  CURL* easy = (*api)->easyInit();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ((*api)->easySetopt(easy, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
  (*api)->easyCleanup(easy);
}

TEST(CurlLoader, AMissingLibraryIsAnError) {
  auto api = loadCurlLibrary("libquillor-no-such-curl.so.4");
  ASSERT_FALSE(api.has_value());
  EXPECT_NE(api.error().message().find("libquillor-no-such-curl.so.4"), std::string::npos)
      << api.error().message();
}

// Without libcurl, https fails with the loader's text and nothing else
// changes. It runs in a fresh process: the library file is chosen once.
TEST(CurlLoader, HttpsWithoutLibcurlFailsClearly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setCurlLibraryFileForTesting("libquillor-no-such-curl.so.4");
        HttpClient client(60s);
        auto resp = client.send(Context::background(),
                                {.method = "POST", .url = "https://127.0.0.1:1/x", .body = "{}"});
        const std::string want =
            "Post \"https://127.0.0.1:1/x\": https support unavailable: "
            "libquillor-no-such-curl.so.4: cannot open shared object file";
        bool ok = !resp.has_value() && resp.error().message().starts_with(want);
        // The failure is kept: a second request gets the same answer.
        auto again = client.send(Context::background(), {.url = "https://127.0.0.1:1/y"});
        ok = ok && !again.has_value() &&
             again.error().message().find("https support unavailable") != std::string::npos;
        if (!ok) std::fprintf(stderr, "got: %s\n", errText(resp ? nullptr : &resp.error()).c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillor
