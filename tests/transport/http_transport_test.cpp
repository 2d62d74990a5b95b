// HttpTransport without a server: which addresses it accepts, which publication paths
// it refuses before any request, and its set-up warnings.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/error.h"
#include "core/text.h"
#include "transport/http_transport.h"
#include "support/log_reader.h"
#include "support/temp_folder.h"
#include "transport/server_fixture.h"

namespace kaldren::patcher {
namespace {

// Nothing listens on the discard port of the local machine.
constexpr const wchar_t* kSilentAddress = L"http://127.0.0.1:9/base";

const char* const kAddressRefused =
    "The patch server address must be an https:// URL (http:// is allowed only for localhost)";

TEST(HttpTransportAddress, AcceptsHttpsAnywhereAndHttpOnlyForThisMachine) {
  const wchar_t* const accepted[] = {
      L"https://patch.kaldren.example",
      L"https://patch.kaldren.example:8443/v/",
      L"HTTPS://Patch.Kaldren.Example/base//",
      L"http://LOCALHOST:8080/patch/base",
      L"http://localhost",
      L"http://127.0.0.1:9000/",
  };
  for (const wchar_t* address : accepted) {
    SCOPED_TRACE(to_utf8(address));
    HttpTransport transport(address, 6, 15000);
    EXPECT_EQ(transport.name(), to_utf8(address));
    EXPECT_EQ(transport.source_count(), 1u);
  }
}

TEST(HttpTransportAddress, AcceptsTheIpv6LoopbackOverHttp) {
  // Wine's WinHttpCrackUrl cannot split bracketed IPv6 hosts.
  if (test::running_under_wine()) GTEST_SKIP() << "WinHttpCrackUrl of Wine";
  EXPECT_NO_THROW(HttpTransport(L"http://[::1]:8080/x", 6, 15000));
}

TEST(HttpTransportAddress, RefusesEverythingElseWithOneMessage) {
  const std::wstring refused[] = {
      L"http://127.0.0.2/",
      L"http://patch.kaldren.example/",
      L"http://localhost.kaldren.example/",
      L"ftp://patch.kaldren.example/",
      L"https://user@patch.kaldren.example/",
      L"https://user:secret@patch.kaldren.example/",
      L"https://patch.kaldren.example/base?channel=live",
      L"https://patch.kaldren.example/base#top",
      L"",
      L"https://",
      L"patch.kaldren.example",
      L"https://patch.kaldren.example/" + std::wstring(2049 - 30, L'a'),
  };
  ASSERT_EQ(refused[std::size(refused) - 1].size(), 2049u);
  for (const std::wstring& address : refused) {
    SCOPED_TRACE(to_utf8(address.substr(0, 60)));
    try {
      HttpTransport transport(address, 6, 15000);
      ADD_FAILURE() << "accepted";
    } catch (const PatchError& error) {
      EXPECT_EQ(error.category(), ErrorCategory::configuration);
      EXPECT_STREQ(error.what(), kAddressRefused);
    }
  }
}

TEST(HttpTransportAddress, TheLongestAddressIsAccepted) {
  const std::wstring address = L"https://patch.kaldren.example/" + std::wstring(2048 - 30, L'a');
  ASSERT_EQ(address.size(), 2048u);
  EXPECT_NO_THROW(HttpTransport(address, 6, 15000));
}

TEST(HttpTransportPaths, InvalidPublicationPathsAreRefusedBeforeAnyRequest) {
  HttpTransport transport(kSilentAddress, 1, 1000);
  test::TempFolder folder;
  const std::string refused[] = {"", "/v2/x.json", "v2/../x.json", "v2/x..json", "v2/a b.json",
                                 "v2/\xc3\xa9.json", "v2/x.json?a"};
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    const std::string message = "Invalid publication path " + path;
    try {
      transport.fetch(path, 1024, {});
      ADD_FAILURE() << "fetched";
    } catch (const PatchError& error) {
      EXPECT_EQ(error.category(), ErrorCategory::internal);
      EXPECT_EQ(error.what(), message);
    }
    try {
      transport.download(path, folder.path() / L"x.part", 10, {}, {}, 0);
      ADD_FAILURE() << "downloaded";
    } catch (const PatchError& error) {
      EXPECT_EQ(error.category(), ErrorCategory::internal);
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(HttpTransportPaths, AValidPathReachesForTheServer) {
  HttpTransport transport(kSilentAddress, 1, 1000);
  try {
    transport.fetch("v2/objects/0a/0a1b-c_d.json", 1024, {});
    ADD_FAILURE() << "fetched";
  } catch (const PatchError& error) {
    EXPECT_EQ(error.category(), ErrorCategory::network);
    const std::string prefix = "Could not reach the patch server for v2/objects/0a/0a1b-c_d.json";
    EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix) << error.what();
  }
}

TEST(HttpTransportStop, AStoppedCallAsksNothingAndSaysTheLauncherWasClosed) {
  HttpTransport transport(kSilentAddress, 6, 1000);
  std::stop_source stop;
  stop.request_stop();
  test::TempFolder folder;
  try {
    transport.fetch("v2/x.json", 1024, stop.get_token());
    ADD_FAILURE() << "fetched";
  } catch (const PatchError& error) {
    EXPECT_EQ(error.category(), ErrorCategory::cancelled);
    EXPECT_STREQ(error.what(), "The launcher was closed");
  }
  try {
    transport.download("v2/x.bin", folder.path() / L"x.part", 10, stop.get_token(), {}, 0);
    ADD_FAILURE() << "downloaded";
  } catch (const PatchError& error) {
    EXPECT_EQ(error.category(), ErrorCategory::cancelled);
    EXPECT_STREQ(error.what(), "The launcher was closed");
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / L"x.part"));
}

TEST(HttpTransportSetUp, RefusedOptionsAreOnlyWarnedAbout) {
  test::TempFolder logs;
  test::LogReader log(logs / "test.log");
  HttpTransport transport(kSilentAddress, 1, 1000);
  const std::string text = log.text();
  // Each warning names the option and carries the formatted system error.
  const std::regex warning(
      R"(WARN  \[\d+\] WinHTTP option (HTTP/2|redirect policy|connections per server) is unavailable: (WinHttpSetOption.*\(Win32 error (\d+)\))\r\n)");
  int warnings = 0;
  bool http2_refused = false;
  for (std::sregex_iterator it(text.begin(), text.end(), warning), end; it != end; ++it) {
    ++warnings;
    const std::uint32_t code = static_cast<std::uint32_t>(std::stoul((*it)[3].str()));
    EXPECT_EQ((*it)[2].str(), win32_error_text("WinHttpSetOption", code));
    http2_refused = http2_refused || (*it)[1].str() == "HTTP/2";
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), warnings) << text;
  // Wine's WinHTTP has no HTTP/2.
  if (test::running_under_wine()) {
    EXPECT_TRUE(http2_refused) << text;
  }
}

}  // namespace
}  // namespace kaldren::patcher
