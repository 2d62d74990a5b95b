#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/options.h"
#include "core/error.h"
#include "core/text.h"

namespace kaldren::patcher {
namespace {

std::string address_message(const std::string& address) {
  return "The patch server address \"" + address +
         "\" must start with https:// (http:// is allowed only for localhost)";
}

std::string channel_message(const std::string& channel) {
  return "The patch channel \"" + channel + "\" must be 1-32 lowercase letters, digits, - or _";
}

// Runs the call and returns the configuration error's message ("" if nothing was thrown).
template <typename Call>
std::string configuration_failure(Call&& call) {
  try {
    call();
  } catch (const PatchError& error) {
    EXPECT_EQ(error.category(), ErrorCategory::configuration);
    return error.what();
  }
  return "";
}

struct AcceptedSource {
  const wchar_t* address;
  const wchar_t* expected;
};

const AcceptedSource kAcceptedSources[] = {
    {L"https://patch.example", L"https://patch.example"},
    {L"https://patch.example/", L"https://patch.example"},
    {L"https://patch.example/v///", L"https://patch.example/v"},
    {L"HTTPS://Patch.Example:8443/Base", L"HTTPS://Patch.Example:8443/Base"},
    {L"https://cdn-2.patch_eu.example:65535/a/b", L"https://cdn-2.patch_eu.example:65535/a/b"},
    {L"https://patch.example/@live/", L"https://patch.example/@live"},
    {L"http://localhost", L"http://localhost"},
    {L"http://LocalHost:8080/patch/", L"http://LocalHost:8080/patch"},
    {L"http://127.0.0.1", L"http://127.0.0.1"},
    {L"http://127.0.0.1:9000/", L"http://127.0.0.1:9000"},
    {L"http://[::1]", L"http://[::1]"},
    {L"http://[::1]:8080/x", L"http://[::1]:8080/x"},
};

// Written without a trailing '/', which the message leaves out.
const char* const kRefusedSources[] = {
    "http://example.com",
    "http://127.0.0.2",
    "http://localhost.example.com",
    "http://[::2]:8080",
    "http://localhost@evil.example",
    "ftp://localhost",
    "https:///v2",
    "https://?channel=live",
    "https://:443/path",
    "patch.example",
    "",
    // Addresses whose host a URL reader may take from elsewhere than the rule does.
    "http://evil.example\\@localhost",
    "http://evil.example\\@localhost/v2",
    "http://evil.example\\@127.0.0.1:8080",
    "https://evil.example\\@localhost",
    "http://localhost\\.evil.example",
    "http://localhost\\",
    "http://localhost/v2\\x",
    "http://a@b@localhost",
    "http://user:pass@localhost",
    "http://@localhost",
    "https://user@patch.example",
    "http://localhost#@evil.example",
    "http://localhost?@evil.example",
    "http://evil.example#@localhost",
    "http://localhost/v2#x",
    "http://evil.example%40localhost",
    "http://local%68ost",
    "http://evil.example;@localhost",
    "http://evil.example @localhost",
    "http://evil.example\t@localhost",
    "http://localhost\x01",
    "http://[::1]evil.example",
    "http://[::1]@evil.example",
    "http://[::1",
    "http://localhost:8080:90",
    "http://localhost:abc",
    "http://localhost:",
    "http://localhost:+80",
    "http://localhost:0",
    "http://localhost:65536",
    "http://localhost:0000080",
    "http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94",
    "https://p\xC3\xA4tch.example",
};

TEST(NormalizeSource, AcceptsHttpsAndLocalHttpWithoutTrailingSlashes) {
  for (const AcceptedSource& c : kAcceptedSources) {
    SCOPED_TRACE(to_utf8(c.address));
    EXPECT_EQ(normalize_source(c.address), c.expected);
  }
}

TEST(NormalizeSource, RefusesOtherAddressesWithTheHttpsMessage) {
  for (const char* address : kRefusedSources) {
    SCOPED_TRACE(address);
    EXPECT_EQ(configuration_failure([&] { normalize_source(to_utf16(address)); }),
              address_message(address));
  }
}

std::string folder_message(const std::string& address) {
  return "The patch folder \"" + address +
         "\" must be written file:///D:/folder, file://server/share/folder or \\\\server\\share\\folder, "
         "without . or .. parts";
}

// Folders holding a publication, each kept in one spelling.
const AcceptedSource kAcceptedFolders[] = {
    {L"file:///D:/kaldren/", L"file:///D:/kaldren"},
    {L"FILE:///d:/Kaldren//", L"file:///D:/Kaldren"},
    {L"file://localhost/D:/kaldren", L"file:///D:/kaldren"},
    {L"file://LOCALHOST/e:/", L"file:///E:"},
    {L"file:///E:", L"file:///E:"},
    {L"file:///D:/My%20Games/Kaldren%2c1", L"file:///D:/My%20Games/Kaldren%2C1"},
    {L"file:///D:/%4b%61ldren/a%25b/x~y!$&'()+;=@", L"file:///D:/Kaldren/a%25b/x~y!$&'()+;=@"},
    {L"file:///D:/Spiele/M\u00F6rvale/%C3%A9t%C3%A9", L"file:///D:/Spiele/M%C3%B6rvale/%C3%A9t%C3%A9"},
    {L"file:///D:/a%23b/%5Bc%5D", L"file:///D:/a%23b/%5Bc%5D"},
    {L"file://server/share/path/", L"file://server/share/path"},
    {L"file://File-Server.lan_2/Share", L"file://File-Server.lan_2/Share"},
    {L"\\\\server\\share\\path\\", L"file://server/share/path"},
    {L"\\\\server\\share", L"file://server/share"},
    {L"\\\\10.0.0.5\\pub lic\\50%/", L"file://10.0.0.5/pub%20lic/50%25"},
};

// Written without trailing separators, which the message leaves out.
const char* const kRefusedFolders[] = {
    "file:",
    "file:D:/kaldren",
    "file:/D:/kaldren",
    "file://D:/kaldren",
    "file:///D",
    "file:///DE:/x",
    "file:///1:/x",
    "file:///D%3A/x",
    "file:///D:/../x",
    "file:///D:/a/../b",
    "file:///D:/a/./b",
    "file:///D:/a/%2E%2E/b",
    "file:///D:/a//b",
    "file:///D:/a%2Fb",
    "file:///D:/a%5Cb",
    "file:///D:/a\\b",
    "file:///D:/a%00b",
    "file:///D:/a%0Ab",
    "file:///D:/a%",
    "file:///D:/a%4",
    "file:///D:/a%G1",
    "file:///D:/a%FF",
    "file:///D:/a%C3",
    "file:///D:/a:b",
    "file:///D:/a%3Ab",
    "file:///D:/a*",
    "file:///D:/a.",
    "file:///D:/a%20",
    "file:///D:/kaldren?x=1",
    "file:///D:/kaldren#top",
    "file://server/D:/x",
    "file://server",
    "file://localhost/share/x",
    "file://user@server/share",
    "file://server:445/share",
    "file://-server/share",
    "file://./share",
    "file://%73erver/share",
    "file:////server/share",
    "\\\\server",
    "\\\\localhost\\c$\\x",
    "\\\\?\\D:\\kaldren",
    "\\\\.\\D:\\kaldren",
    "\\\\?\\UNC\\server\\share",
    "\\\\server\\share\\..\\x",
    "\\\\server\\share\\a\\\\b",
    "\\\\server\\share\\a?b",
    "D:",
    "D:\\kaldren",
    "D:/kaldren",
    "d:kaldren\\x",
};

TEST(NormalizeSource, KeepsOneSpellingOfEachFolder) {
  for (const AcceptedSource& c : kAcceptedFolders) {
    SCOPED_TRACE(to_utf8(c.address));
    EXPECT_EQ(normalize_source(c.address), c.expected);
    EXPECT_EQ(normalize_source(c.expected), c.expected);
  }
}

TEST(NormalizeSource, RefusesOtherFoldersWithTheFolderMessage) {
  for (const char* address : kRefusedFolders) {
    SCOPED_TRACE(address);
    EXPECT_EQ(configuration_failure([&] { normalize_source(to_utf16(address)); }), folder_message(address));
  }
  // Relative paths are no folder spelling: the https rule answers them.
  for (const char* address : {"kaldren", "..\\kaldren", ".\\kaldren", "kaldren\\live", "/kaldren"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(configuration_failure([&] { normalize_source(to_utf16(address)); }), address_message(address));
  }
}

// The host WinHTTP reads, or "?" when it cannot split the address.
std::wstring winhttp_host(const std::wstring& address, bool& has_user) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(address.c_str(), static_cast<DWORD>(address.size()), 0, &parts)) return L"?";
  has_user = parts.dwUserNameLength > 0 || parts.dwPasswordLength > 0;
  return std::wstring(parts.lpszHostName, parts.dwHostNameLength);
}

// Every address of both tables the rule accepts, WinHTTP reads with the rule's host
// (the text between "//" and the port or path) and no user name.
TEST(NormalizeSource, WinHttpReadsTheHostTheRuleAccepted) {
  std::vector<std::wstring> addresses;
  for (const AcceptedSource& c : kAcceptedSources) addresses.push_back(c.address);
  for (const char* address : kRefusedSources) addresses.push_back(to_utf16(address));
  for (const std::wstring& address : addresses) {
    SCOPED_TRACE(to_utf8(address));
    std::wstring accepted;
    try {
      accepted = normalize_source(address);
    } catch (const PatchError&) {
      continue;
    }
    const std::size_t start = accepted.find(L"//") + 2;
    std::wstring host = accepted.substr(start, accepted.find(L'/', start) - start);
    if (host.front() == L'[') {
      host.erase(host.find(L']') + 1);
    } else {
      host.erase(std::min(host.find(L':'), host.size()));
    }
    bool has_user = false;
    const std::wstring read = winhttp_host(accepted, has_user);
    EXPECT_FALSE(has_user);
    // Wine's WinHTTP cannot split IPv6 literals; the transport then refuses them.
    if (host.front() == L'[' && read == L"[") continue;
    EXPECT_EQ(read, host);
  }
}

TEST(AddSources, SplitsNormalisesAndSkipsCaseDuplicates) {
  struct Case {
    const char* name;
    std::vector<std::wstring> list;
    const wchar_t* value;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {"comma and space", {}, L"https://a.example//, https://b.example/",
       {L"https://a.example", L"https://b.example"}},
      {"spaces only", {}, L"https://a.example   https://b.example",
       {L"https://a.example", L"https://b.example"}},
      {"empty pieces skipped", {}, L" ,, ,", {}},
      {"case duplicate keeps the first spelling", {L"https://A.example/Path"},
       L"https://a.EXAMPLE/path/", {L"https://A.example/Path"}},
      {"duplicate inside one value", {}, L"https://x.example,HTTPS://X.EXAMPLE/",
       {L"https://x.example"}},
      {"folders beside servers", {L"https://a.example"}, L"\\\\Server\\Pub\\ file:///D:/pub/,file://server/pub",
       {L"https://a.example", L"file://Server/Pub", L"file:///D:/pub"}},
      {"appends after existing ones", {L"https://a.example"},
       L"https://c.example,https://b.example",
       {L"https://a.example", L"https://c.example", L"https://b.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::wstring> list = c.list;
    add_sources(list, c.value);
    EXPECT_EQ(list, c.expected);
  }
}

TEST(AddSources, FailsOnTheFirstBadPiece) {
  std::vector<std::wstring> list;
  EXPECT_EQ(configuration_failure([&] { add_sources(list, L"https://a.example,http://b.example/"); }),
            address_message("http://b.example"));
}

TEST(ValidateChannel, AcceptsLowercaseNamesUpTo32Bytes) {
  const wchar_t* const cases[] = {L"live", L"0", L"b", L"beta-2_test", L"9_a",
                                  L"abcdefghijklmnopqrstuvwxyz012345"};
  for (const wchar_t* channel : cases) {
    SCOPED_TRACE(to_utf8(channel));
    EXPECT_EQ(validate_channel(channel), to_utf8(channel));
  }
}

TEST(ValidateChannel, RefusesOtherNames) {
  const char* const cases[] = {
      "Beta", "-x", "_x", "", "abcdefghijklmnopqrstuvwxyz0123456", "a b", "a.b", "a/b", "\xC3\xA9t\xC3\xA9",
  };
  for (const char* channel : cases) {
    SCOPED_TRACE(channel);
    EXPECT_EQ(configuration_failure([&] { validate_channel(to_utf16(channel)); }),
              channel_message(channel));
  }
}

TEST(ValidateChannel, InvalidUtf16FailsAsText) {
  const std::wstring lone_surrogate(1, static_cast<wchar_t>(0xD800));
  EXPECT_EQ(configuration_failure([&] { validate_channel(lone_surrogate); }),
            "Text is not valid UTF-16");
}

TEST(ParseProcessId, AcceptsNonZeroDecimal32BitValues) {
  struct Case {
    const wchar_t* text;
    std::uint32_t expected;
  };
  const Case cases[] = {{L"1", 1}, {L"5", 5}, {L"000000000007", 7}, {L"4294967295", 4294967295u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(to_utf8(c.text));
    EXPECT_EQ(parse_process_id(c.text), c.expected);
  }
}

TEST(ParseProcessId, RefusesEverythingElse) {
  const wchar_t* const cases[] = {L"0",  L"000",      L"+5",   L"-5", L"4294967296",
                                  L" 5", L"5 ",       L"",     L"5a", L"0x10",
                                  L"99999999999999999999", L"\xFF15"};
  for (const wchar_t* text : cases) {
    SCOPED_TRACE(to_utf8(text));
    EXPECT_EQ(configuration_failure([&] { parse_process_id(text); }),
              "Invalid process id on the command line");
  }
}

}  // namespace
}  // namespace kaldren::patcher
