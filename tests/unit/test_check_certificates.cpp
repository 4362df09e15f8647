/*
 * Checks the certificate tool on fake Windows, macOS and FreeBSD hosts, where a scripted runner
 * answers the commands that the tool would start. On Windows one powershell call returns JSON for
 * the requested stores; on macOS security prints the PEM blocks of a keychain and openssl decodes
 * them one at a time. A test registers its answers on the host's runner first, runs the tool, then
 * compares the result and often the recorded calls. Certificate dates are offsets from NOW, which
 * has to agree with the fake clock. The quoting test needs no runner and reads the generated text
 * back with two small parsers.
 */
#include <gtest/gtest.h>

#include "tests/support/fakes.hpp"
#include "tests/support/test_certs.hpp"
#include "tool_support.hpp"
#include "velarix_agent/json_read.hpp"
#include "velarix_agent/json_text.hpp"
#include "velarix_agent/tools/check_certificates/check_certificates.hpp"
#include "velarix_agent/tools/support/powershell.hpp"

namespace vx_unit_check_certificates {

using namespace velarix;
using namespace velarix::tools;

namespace {

constexpr std::time_t NOW = 1767225600;  // the fake clock: 2026-01-01 00:00:00 UTC
constexpr std::time_t DAY = 86400;

// The exit code is separate from the text, so a command that fails after printing something can be
// played as well.
RunResult out(const std::string& text, int code = 0) {
  RunResult r;
  r.exit_code = code;
  r.stdout_bytes = text;
  return r;
}

json run_with(Host& h, json params = json::object()) {
  return vx_test::run_tool(CHECK_CERTIFICATES_TOOL, h, std::move(params));
}

// The runner matches a scripted answer by its argument list, so this must equal the command the
// tool builds, with the resolved keychain path at the end.
std::vector<std::string> security(const std::string& path) {
  return {"security", "find-certificate", "-a", "-p", path};
}

// The macOS decoder is Debian's real openssl.
void decode_with_real_openssl(ScriptedRunner& runner) {
  // The handler runs long after this function has returned, so it captures its own copy of the
  // runner pointer. The tests that use this need an openssl program on the machine.
  auto real = make_process_runner();
  runner.on_match([](const auto& argv) { return argv[0] == "openssl"; },
                  [real](const auto& argv, const RunOptions& o) { return real->run(argv, o); });
}

// How PowerShell reads a single-quoted literal: '' (any of the quote characters, twice)
// stands for one quote; a single one ends the literal. Returns the value and what follows.
std::pair<std::string, std::string> read_literal(const std::string& s) {
  // Returns the length in bytes of the quote at i, or 0 if there is none: 1 for the ASCII quote, 3
  // for U+2018 to U+201B, which are E2 80 98 to E2 80 9B. The size check comes first, so a
  // sequence cut off at the end of the text counts as ordinary bytes.
  auto quote_at = [&](std::size_t i) -> std::size_t {
    if (s[i] == '\'') return 1;
    if (i + 2 < s.size() && (unsigned char)s[i] == 0xE2 && (unsigned char)s[i + 1] == 0x80 &&
        (unsigned char)s[i + 2] >= 0x98 && (unsigned char)s[i + 2] <= 0x9B)
      return 3;
    return 0;
  };
  EXPECT_EQ(quote_at(0), 1u);
  std::string value;
  std::size_t i = 1;
  while (i < s.size()) {
    if (std::size_t q = quote_at(i)) {
      // A quote followed by another is one quote of the value. In 'O''Brien' the quote at index 2
      // meets one at index 3, so the first is stored and reading resumes at 4, the B. The bytes of
      // the first are kept, which lets curly quotes come back unchanged.
      std::size_t q2 = i + q < s.size() ? quote_at(i + q) : 0;
      if (q2) {
        value += s.substr(i, q);
        i += q + q2;
        continue;
      }
      // A quote on its own closes the literal. What follows is handed back so the caller can see
      // whether the literal ended too early.
      return {value, s.substr(i + q)};
    }
    value += s[i++];
  }
  ADD_FAILURE() << "unterminated literal";
  return {value, ""};
}

// CommandLineToArgvW's reading of a command line.
std::vector<std::string> split_windows(const std::string& line) {
  // An independent reading of the quoting rules, so that windows_command_line is not checked
  // against its own logic.
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks at the end of the line must not produce an extra empty argument.
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are counted first, because their meaning depends on whether a double quote
      // follows the run.
      std::size_t bs = 0;
      while (i < line.size() && line[i] == '\\') ++bs, ++i;
      if (i < line.size() && line[i] == '"') {
        // Before a quote, two backslashes stand for one. An odd one left over makes the quote
        // literal: three backslashes and a quote give one backslash and a quote character.
        arg.append(bs / 2, '\\');
        if (bs % 2) {
          arg += '"';
        } else {
          // An unescaped quote is not stored and merely switches the mode. That is how "" becomes
          // an empty argument: the loop was entered, so an argument is added even though nothing
          // was appended.
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(bs, '\\');
        // The run may have ended at a blank or at the end of the line, so the limits are tested
        // again before a character is taken.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace

// Both layers of quoting are checked: the store name inside the script, then the script inside the
// command line.
TEST(PowerShellQuoting, HostileStoreNamesStayOneLiteral) {
  // Besides plain names there are an empty one, ASCII and curly quotes, a UTF-8 sequence cut
  // short, PowerShell's own special characters, and a mix of double quotes and backslashes for the
  // second layer.
  const std::vector<std::string> names = {
      "My", "", "O'Brien", "'", "''", "x'; Remove-Item C:\\ -Recurse; '",
      "\xE2\x80\x98left\xE2\x80\x99right\xE2\x80\x9A\xE2\x80\x9B", "a\xE2\x80\x99", "\xE2\x80",
      "$(calc) `n \"quoted\" \\\\\"", "tab\there\nnew line", "É"};
  for (const auto& n : names) {
    const std::string lit = powershell_literal(n);
    // The added ")" is a marker. If a quote in the name closed the literal early, the rest would
    // hold more than this one character.
    auto [value, rest] = read_literal(lit + ")");
    EXPECT_EQ(value, n) << lit;
    EXPECT_EQ(rest, ")") << lit;  // the literal ends exactly where it was closed

    // The whole script as one argument of a Windows command line, read back unchanged.
    const std::string script = CheckCertificatesTool::_windows_script(30, {n, "Root"});
    const std::vector<std::string> argv = {"powershell", "-NoProfile", "-Command", script};
    EXPECT_EQ(split_windows(windows_command_line(argv)), argv) << n;
  }
  EXPECT_EQ(windows_command_line({"a", "", "b c", "d\\", "e\\\"f", "g\\\\ h\\"}),
            "a \"\" \"b c\" d\\ \"e\\\\\\\"f\" \"g\\\\ h\\\\\"");
}

// Follows one request through the script that is sent, the totals, the order and the single
// records, and then varies the parameters.
TEST(CheckCertificatesWindows, ScriptRequestAndRecords) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  runner.on_match([](const auto& argv) { return argv[0] == "powershell"; },
                  [](const auto&, const RunOptions&) {
                    // The second and later records lack fields, which must be filled in. The last
                    // one has 0 days left and is expired, so the expired flag must be taken from
                    // the answer and not worked out from the days.
                    return out(R"([
    {"Store": "My", "Subject": "CN=a", "Issuer": "cn=A", "Thumbprint": "AB12", "NotBefore": "2025-01-01", "NotAfter": "2026-01-08", "DaysLeft": 7, "Expired": false, "ExpiringSoon": true, "SelfSigned": true, "FriendlyName": "web"},
    {"Store": "Root", "Subject": "CN=old", "DaysLeft": -400, "Expired": true},
    {"Store": "Root", "Subject": "CN=far", "DaysLeft": 900},
    {"Store": "CA", "Subject": "CN=recent", "DaysLeft": -3, "Expired": true, "ExpiringSoon": false},
    {"Store": "CA", "Subject": "CN=halfday", "DaysLeft": 0, "Expired": true}])");
                  });
  json r = run_with(h);
  auto calls = runner.calls();
  // One call serves the three stores. The ASSERTs guard the indexing that follows.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].argv.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls[0].argv.begin(), calls[0].argv.begin() + 3),
            (std::vector<std::string>{"powershell", "-NoProfile", "-Command"}));
  EXPECT_EQ(calls[0].argv[3], CheckCertificatesTool::_windows_script(30, {"My", "Root", "CA"}));
  EXPECT_NE(calls[0].argv[3].find("$warn = 30\n"), std::string::npos);
  EXPECT_NE(calls[0].argv[3].find("@('My','Root','CA')"), std::string::npos);
  EXPECT_EQ(calls[0].options.timeout, std::chrono::seconds(30));
  EXPECT_EQ(r["total_certificates"], 5);
  EXPECT_EQ(r["expired_count"], 3);
  EXPECT_EQ(r["expiring_soon_count"], 1);
  EXPECT_EQ(r["self_signed_count"], 1);
  EXPECT_EQ(r["warn_threshold_days"], 30);
  EXPECT_EQ(r["stores_checked"], json::array({"My", "Root", "CA"}));
  std::vector<std::string> order;
  for (const auto& c : r["certificates"]) order.push_back(c["subject"]);
  // Expired ones come first, then those expiring soon, then the rest, and within a group the
  // fewest days lead: -400, -3, 0, then 7, then 900.
  EXPECT_EQ(order, (std::vector<std::string>{"CN=old", "CN=recent", "CN=halfday", "CN=a", "CN=far"}));
  EXPECT_EQ(json_text(r["certificates"][3]),
            R"({"store": "My", "subject": "CN=a", "issuer": "cn=A", "thumbprint": "AB12", "friendly_name": "web", "not_before": "2025-01-01", "not_after": "2026-01-08", "days_left": 7, "expired": false, "expiring_soon": true, "self_signed": true})");
  // Missing texts become empty strings and missing flags false. The absent issuer does not make
  // this record self-signed.
  EXPECT_EQ(json_text(r["certificates"][4]),
            R"({"store": "Root", "subject": "CN=far", "issuer": "", "thumbprint": "", "friendly_name": "", "not_before": "", "not_after": "", "days_left": 900, "expired": false, "expiring_soon": false, "self_signed": false})");

  // Stores and threshold of the request; an empty store list is the default.
  runner.clear_calls();
  // The threshold may come as text. The quote in the store name is doubled in the script but
  // reported as it was given.
  r = run_with(h, {{"warn_days", "7"}, {"stores", json::array({"Trusted'People"})}});
  EXPECT_EQ(r["warn_threshold_days"], 7);
  EXPECT_EQ(r["stores_checked"], json::array({"Trusted'People"}));
  EXPECT_NE(runner.calls()[0].argv[3].find("@('Trusted''People')"), std::string::npos);
  runner.clear_calls();
  // A threshold beyond 64 bits is reported digit for digit, while the script gets the largest
  // signed 64-bit value, as PowerShell needs a number it can hold.
  r = run_with(h, {{"warn_days", parse_json_message("123456789012345678901234567890")}, {"stores", json::array()}});
  EXPECT_EQ(json_text(r["warn_threshold_days"]), "123456789012345678901234567890");
  EXPECT_EQ(r["stores_checked"], json::array({"My", "Root", "CA"}));
  EXPECT_NE(runner.calls()[0].argv[3].find("$warn = 9223372036854775807\n"), std::string::npos);
  // Text that is no number is an error of the caller and leaves as an exception, unlike the error
  // objects for failed commands.
  EXPECT_THROW(run_with(h, {{"warn_days", "soon"}}), ValueError);
}

TEST(CheckCertificatesWindows, OneObjectNothingAndFailures) {
  Host h = fake_host("Windows");
  auto& runner = fakes_of(h).runner;
  std::string answer = R"({"Store": "My", "Subject": "CN=one"})";
  int code = 0;
  // answer and code are captured by reference, so changing the variables between runs changes the
  // next reply without a new rule.
  runner.on_match([](const auto& argv) { return argv[0] == "powershell"; },
                  [&](const auto&, const RunOptions&) { return out(answer, code); });
  // A single certificate arrives as a bare object instead of an array and must count as one.
  EXPECT_EQ(run_with(h)["total_certificates"], 1);
  answer = "";
  // The ROOT store always holds certificates: an answer without a word is a failure when it
  // was asked for, and an empty result for stores that may be empty.
  EXPECT_EQ(run_with(h), json({{"error", "Failed to parse certificate data: PowerShell printed nothing"}}));
  EXPECT_EQ(json_text(run_with(h, {{"stores", {"My", "CA"}}})),
            R"({"total_certificates": 0, "expired_count": 0, "expiring_soon_count": 0, "self_signed_count": 0, "warn_threshold_days": 30, "stores_checked": ["My", "CA"], "certificates": []})");
  answer = "[1]";
  // Valid JSON whose element is no object is still a parse failure. Just the prefix is compared,
  // which leaves the detail free to change.
  EXPECT_EQ(run_with(h)["error"].get<std::string>().rfind("Failed to parse certificate data: ", 0), 0u);
  answer = "[1]";
  code = 1;
  // The same text with exit code 1 gives an empty result instead of a parse error.
  EXPECT_EQ(run_with(h)["total_certificates"], 0);
  // This rule matches the same command as the first one and has to take precedence over it for the
  // exception to be raised.
  runner.on_match([](const auto& argv) { return argv[0] == "powershell"; },
                  [](const auto&, const RunOptions&) -> RunResult { throw TimeoutError("timed out"); });
  EXPECT_EQ(run_with(h), json({{"error", "Failed to run certificate check: timed out"}}));
}

TEST(CheckCertificatesMacos, RealCertificatesDecodedByOpenssl) {
  Host h = fake_host("Darwin", {}, "/Users/ana");
  auto& runner = fakes_of(h).runner;
  decode_with_real_openssl(runner);
  // Ends that lie an hour past a whole number of days make the rounding visible: 7 days and an
  // hour count as 7, which is within the threshold of 7, while 8 days and an hour count as 8 and
  // are not. Text around the blocks must not disturb the splitting.
  const std::string bundle =
      "junk before\n" + vx_test::make_cert_pem("expired", "expired", NOW - 400 * DAY, NOW - DAY / 2) +
      vx_test::make_cert_pem("today", "Some CA", NOW - DAY, NOW + 3600) +
      vx_test::make_cert_pem("seven", "Some CA", NOW - DAY, NOW + 7 * DAY + 3600) +
      vx_test::make_cert_pem("eight", "Some CA", NOW - DAY, NOW + 8 * DAY + 3600) +
      vx_test::make_cert_pem("Case", "case", NOW - DAY, NOW + 900 * DAY) + "trailing lines\n";
  runner.on(security("/Users/ana/Library/Keychains/login.keychain-db"), out(bundle));
  // An exit code of 1 without output adds nothing for this keychain, not even an error record.
  runner.on(security("/Library/Keychains/System.keychain"), out("", 1));
  // A timeout on one keychain must leave the results of the others intact.
  runner.fail(security("/System/Library/Keychains/SystemRootCertificates.keychain"),
              std::make_exception_ptr(TimeoutError("timed out")));
  json r = run_with(h, {{"warn_days", 7}});
  // Five certificates and the error record of the third keychain, which is counted as well.
  EXPECT_EQ(r["total_certificates"], 6);
  EXPECT_EQ(r["expired_count"], 1);
  EXPECT_EQ(r["expiring_soon_count"], 2);
  EXPECT_EQ(r["self_signed_count"], 1);
  EXPECT_EQ(r["stores_checked"], json::array({"login", "system", "SystemRoots"}));
  const json& c = r["certificates"];
  // expired, then expiring (today, in 7 days), then the others by days left (error 0, 8, 900)
  EXPECT_EQ(c[0]["subject"], "CN = expired");
  // Half a day past the end is rounded down to -1, not towards zero, so an expired certificate
  // does not show 0 days here.
  EXPECT_EQ(c[0]["days_left"], -1);
  EXPECT_EQ(c[0]["expired"], true);
  EXPECT_EQ(c[0]["expiring_soon"], false);
  EXPECT_EQ(c[0]["self_signed"], true);
  EXPECT_EQ(c[0]["not_before"], "2024-11-27");
  EXPECT_EQ(c[0]["not_after"], "2025-12-31");
  EXPECT_EQ(c[1]["subject"], "CN = today");
  EXPECT_EQ(c[1]["days_left"], 0);
  EXPECT_EQ(c[1]["expiring_soon"], true);
  EXPECT_EQ(c[2]["subject"], "CN = seven");
  EXPECT_EQ(c[2]["expiring_soon"], true);
  // The error record has no days_left and sorts as 0, which puts it before the certificate with 8
  // days.
  EXPECT_EQ(json_text(c[3]), R"({"store": "SystemRoots", "error": "timed out"})");
  EXPECT_EQ(c[4]["subject"], "CN = eight");
  EXPECT_EQ(c[4]["expiring_soon"], false);
  EXPECT_EQ(c[5]["subject"], "CN = Case");
  EXPECT_EQ(c[5]["self_signed"], false);  // letter case counts here
  std::vector<std::string> keys;
  for (auto it = c[5].begin(); it != c[5].end(); ++it) keys.push_back(it.key());
  // friendly_name comes last here, unlike in the Windows records.
  EXPECT_EQ(keys, (std::vector<std::string>{"store", "subject", "issuer", "thumbprint", "not_before", "not_after",
                                            "days_left", "expired", "expiring_soon", "self_signed", "friendly_name"}));
  // A SHA-1 fingerprint is 20 bytes, so 40 hex digits remain once the colons are removed.
  EXPECT_EQ(c[5]["thumbprint"].get<std::string>().size(), 40u);
  for (const auto& call : runner.calls())
    if (call.argv[0] == "openssl") {
      EXPECT_EQ(call.argv, (std::vector<std::string>{"openssl", "x509", "-noout", "-subject", "-issuer",
                                                     "-startdate", "-enddate", "-fingerprint"}));
      ASSERT_TRUE(call.options.input.has_value());
      // The PEM text goes in through standard input. The first block may bring the text in front
      // of it along, so both beginnings are accepted.
      EXPECT_EQ(call.options.input->rfind("-----BEGIN CERTIFICATE-----", 0) == 0 ||
                    call.options.input->rfind("junk before\n-----BEGIN", 0) == 0,
                true);
      EXPECT_EQ(call.options.timeout, std::chrono::seconds(5));
    }
}

TEST(CheckCertificatesMacos, DecoderLinesOfTheSystemsOwnForm) {
  const auto now = std::chrono::system_clock::from_time_t(NOW);
  // The fields follow the order of the decoder's lines, and the unknown line is ignored. Colons
  // leave the fingerprint but its letter case stays. Noon on the day of the clock is half a day
  // ahead: 0 days left and expiring soon. A subject without an issuer is not self-signed.
  json r = CheckCertificatesTool::_macos_record(
      "login",
      "SHA1 Fingerprint=AB:cd:01:23\nsubject= /CN=Example/O=Org\nnotBefore=Jan  1 00:00:00 2025 GMT\n"
      "notAfter=Jan 1 12:00:00 2026 UTC\nunknown=x\n",
      now, 30);
  EXPECT_EQ(json_text(r),
            R"({"store": "login", "thumbprint": "ABcd0123", "subject": "/CN=Example/O=Org", "not_before": "2025-01-01", "not_after": "2026-01-01", "days_left": 0, "expired": false, "expiring_soon": true, "self_signed": false, "friendly_name": ""})");
  // No end date: still listed; no subject nor issuer: self-signed.
  r = CheckCertificatesTool::_macos_record("login", "notAfter=someday\n", now, 30);
  // There is no not_after key when the date cannot be read, and the days default to 0 without
  // setting expiring_soon.
  EXPECT_EQ(json_text(r),
            R"({"store": "login", "expired": false, "expiring_soon": false, "days_left": 0, "self_signed": true, "friendly_name": ""})");
  // A huge threshold cannot overflow.
  r = CheckCertificatesTool::_macos_record("x", "notAfter=Dec 31 23:59:59 9999 GMT\n", now,
                                           std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r["expiring_soon"], true);
  EXPECT_EQ(r["not_after"], "9999-12-31");

  // An empty when means the text must be refused. Month and zone are accepted in either letter
  // case and single digits will do, but a missing zone, a two-digit year, hour 24, an impossible
  // day or text after the zone is not.
  const struct {
    const char* text;
    std::optional<std::int64_t> when;
  } dates[] = {
      {"Jan  1 00:00:00 2026 GMT", NOW},
      {"jan 1 0:0:0 2026 utc", NOW},
      {"Feb 29 00:00:00 2024 GMT", 1709164800},
      {"Feb 29 00:00:00 2025 GMT", std::nullopt},
      {"Jan 1 00:00:00 2026", std::nullopt},
      {"Jan 1 00:00:00 26 GMT", std::nullopt},
      {"Jan 1 24:00:00 2026 GMT", std::nullopt},
      {"Foo 1 00:00:00 2026 GMT", std::nullopt},
      {"Jan 1 00:00:00 2026 GMT extra", std::nullopt},
  };
  for (const auto& d : dates) EXPECT_EQ(CheckCertificatesTool::_parse_date(d.text), d.when) << d.text;
}

// Stores named in the request are taken as keychain paths, so this covers how they are made fit
// for the command line and how many certificates one run reports.
TEST(CheckCertificatesMacos, KeychainPathsAndTheCap) {
  Host h = fake_host("Darwin", {}, "/Users/ana");
  // The tilde is replaced with the home of the Host, as no shell is there to expand it.
  EXPECT_EQ(CheckCertificatesTool::_keychain_path(h, "~/k.keychain"), "/Users/ana/k.keychain");
  EXPECT_EQ(CheckCertificatesTool::_keychain_path(h, "-o"), "./-o");  // never an option
  EXPECT_EQ(CheckCertificatesTool::_keychain_path(h, "/no/such"), "/no/such");
  auto& runner = fakes_of(h).runner;
  const std::string pem = vx_test::make_cert_pem("many", "many", NOW - DAY, NOW + 100 * DAY);
  std::string bundle;
  for (int i = 0; i < 250; ++i) bundle += pem;
  // Registered under the resolved path "./-o", so the certificates are found only if the tool
  // passes that form on.
  runner.on(security("./-o"), out(bundle));
  runner.on(security("/no/such"), out("", 50));
  // The reply has no start date and is the same for each block; equal records must not be merged,
  // or the count below would be 1.
  runner.on_match([](const auto& argv) { return argv[0] == "openssl"; },
                  [](const auto&, const RunOptions&) {
                    return out("subject=CN = many\nissuer=CN = many\nnotAfter=Apr 11 00:00:00 2026 GMT\n");
                  });
  json r = run_with(h, {{"stores", json::array({"-o", "/no/such"})}});
  // 250 blocks go in and 200 records come out. The second keychain fails with code 50 and adds
  // nothing.
  EXPECT_EQ(r["total_certificates"], 200);
  // From 1 January 2026 to 11 April are 31 + 28 + 31 + 10 = 100 days.
  EXPECT_EQ(r["certificates"][0]["days_left"], 100);
}

// No command is registered, so the answer has to follow from the system name alone. It is an error
// object and not an exception.
TEST(CheckCertificates, OtherSystems) {
  Host h = fake_host("FreeBSD");
  EXPECT_EQ(run_with(h), json({{"error", "This tool does not support FreeBSD"}}));
}

}  // namespace vx_unit_check_certificates
