// How an activation reply is read: error details, success replies of every shape.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "scripted_server.hpp"
#include "velarix_agent/activate_by_code.hpp"
#include "velarix_agent/config.hpp"
#include "velarix_agent/enrollment.hpp"
#include "velarix_agent/setup_gui.hpp"
#include "tests/support/fakes.hpp"

namespace vx_unit_enrollment {

using velarix::fake_host;
using velarix::json;
using velarix::enrollment::ActivationReply;
using velarix::enrollment::failure_detail;
using velarix::enrollment::machine_text;
using velarix::enrollment::post_activation;

// A string detail comes back bare and any other JSON value as its JSON text, so null reads "null".
// An object without the member, an array or text that is no JSON is returned as the body itself,
// with an invalid byte such as 0xff replaced by U+FFFD.
TEST(Enrollment, FailureDetailIsTheDetailMemberOrTheWholeBody) {
  struct Case {
    std::string body, detail;
  };
  const Case cases[] = {
      {R"({"detail": "Invalid or expired activation code"})", "Invalid or expired activation code"},
      {R"({"detail": {"reason": "x"}, "other": 1})", R"({"reason": "x"})"},
      {R"({"detail": null})", "null"},
      {R"({"error": "no detail"})", R"({"error": "no detail"})"},
      {R"(["detail"])", R"(["detail"])"},
      {"<html><body>Bad Gateway</body></html>", "<html><body>Bad Gateway</body></html>"},
      {"", ""},
      {"bad \xff bytes", "bad \xef\xbf\xbd bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_detail(c.body), c.detail) << c.body;
}

// A number is shown as its digits, so a reply with a numeric id still gives readable text.
TEST(Enrollment, MachineTextShowsAQuestionMarkWhenAbsentOrNull) {
  EXPECT_EQ(machine_text(json::parse(R"({"machine_id": "m-1"})")), "m-1");
  EXPECT_EQ(machine_text(json::parse(R"({"machine_id": 42})")), "42");
  EXPECT_EQ(machine_text(json::parse(R"({"machine_id": null})")), "?");
  EXPECT_EQ(machine_text(json::parse(R"({})")), "?");
}

// The kinds split by how far the reply got: a 200 with a usable token is GRANTED, a readable
// answer without one or an HTTP error is REFUSED, and a broken transfer or a 200 that does not
// parse is FAILED.
TEST(Enrollment, RepliesOfEveryShapeAreClassifiedWithoutLeakingTheToken) {
  struct Case {
    const char* name;
    std::string reply;
    ActivationReply::Kind kind;
    int status;
    std::string text_part;
  };
  // Content-Length is the body's real size, so these replies arrive complete. The dropped
  // connection is written out by hand instead: it promises 50 bytes, sends 14, and must end with
  // status 0 despite its 200 status line.
  auto http = [](int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const Case cases[] = {
      {"granted", http(200, R"({"agent_token": "secret-1", "machine_id": "m"})"),
       ActivationReply::GRANTED, 200, ""},
      {"JSON detail", http(403, R"({"detail": "Unknown Kelvo ID"})"), ActivationReply::REFUSED,
       403, "Unknown Kelvo ID"},
      {"plain-text error", http(502, "upstream down"), ActivationReply::REFUSED, 502,
       "upstream down"},
      {"empty error body", http(500, ""), ActivationReply::REFUSED, 500, ""},
      {"success that is not JSON", http(200, "<html>ok</html>"), ActivationReply::FAILED, 200,
       "not valid JSON"},
      {"truncated success", http(200, R"({"agent_token": "secret-2)"), ActivationReply::FAILED,
       200, "not valid JSON"},
      {"binary success", http(200, "\x80\x81\xfe{}"), ActivationReply::FAILED, 200,
       "not valid JSON"},
      {"success without token", http(200, R"({"machine_id": "m"})"), ActivationReply::REFUSED,
       200, "no agent token"},
      {"token of the wrong type", http(200, R"({"agent_token": 12345})"),
       ActivationReply::REFUSED, 200, "no agent token"},
      {"empty token", http(200, R"({"agent_token": ""})"), ActivationReply::REFUSED, 200,
       "no agent token"},
      {"success that is an array", http(200, R"(["agent_token"])"), ActivationReply::REFUSED,
       200, "no agent token"},
      {"connection dropped", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"agent_token\"",
       ActivationReply::FAILED, 0, "failed"},
  };
  for (const auto& c : cases) {
    // Each case has a server of its own, so the request examined at the end of the pass belongs to
    // this reply.
    vx_test::ScriptedServer server(vx_test::canned(c.reply));
    auto r = post_activation(server.url("http", "/api/agent/auto-activate"),
                             json{{"kelvo_id", "1"}}, std::filesystem::temp_directory_path());
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.text.find(c.text_part), std::string::npos) << c.name << ": " << r.text;
    // Both token values contain this word, including the one in the truncated body, where a
    // parser's message quoting its input would give the token away.
    EXPECT_EQ(r.text.find("secret"), std::string::npos) << c.name << ": " << r.text;
    if (c.kind == ActivationReply::GRANTED) {
      // The token is handed over in the parsed reply and nowhere in the text, which the check
      // above has just searched.
      EXPECT_EQ(r.reply["agent_token"], "secret-1");
    }
    // The line breaks on both sides make this match the whole header line, not a longer value that
    // merely begins the same way.
    EXPECT_NE(server.request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  }
}

TEST(Enrollment, ActivationCodeIsTrimmedOfUnicodeWhiteSpaceAndUpperCased) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xa0abc"
  // would be read as one escape, not as a byte and three letters.
  const std::pair<std::string, std::string> cases[] = {
      {"  abc-123\t\n", "ABC-123"},
      {"\xc2\xa0" "abc-123" "\xc2\xa0", "ABC-123"},        // no-break space
      {"\xe3\x80\x80" "Ab-1" "\xe3\x80\x80", "AB-1"},      // ideographic space
      {"\xe2\x80\x83\xe2\x80\xa8x\xe2\x80\xaf\x1f", "X"},  // em space, line separator, U+202F, US
      {"ab cd", "AB CD"},                                  // white space inside is kept
      {"\xe2\x80\x8b" "ab", "\xe2\x80\x8b" "AB"},          // zero-width space is no white space
      {"\xc2\xa0 \xe3\x80\x80\t", ""},
  };
  for (const auto& [code, want] : cases)
    EXPECT_EQ(velarix::normalize_activation_code(code), want) << code;
}

// The token saved after an automatic activation must land where the next start looks for it, so
// the folder depends on the system and, on macOS, on the user.
TEST(Enrollment, AutoActivationFallbackIsAFolderTheLoaderReads) {
  using velarix::AgentConfig;
  using velarix::Host;
  struct Case {
    const char* os;
    std::map<std::string, std::string> env;
    unsigned uid;
    const char* want;
  };
  // User id 0 changes the result on Darwin, from the home folder to the system-wide library, but
  // not on Linux. Windows follows APPDATA and uses the home folder when it is unset.
  const Case cases[] = {
      // APPDATA means nothing off Windows: the data directory, which the loader reads
      {"Linux", {{"APPDATA", "/appdata"}}, 1000, "/h/.local/share/Velarix"},
      {"Linux", {}, 0, "/h/.local/share/Velarix"},
      {"Darwin", {}, 501, "/h/Library/Application Support/Velarix"},
      {"Darwin", {}, 0, "/Library/Application Support/Velarix"},
      {"Windows", {{"APPDATA", "/appdata"}}, 0, "/appdata/Velarix"},
      {"Windows", {}, 0, "/h/Velarix"},
      {"Windows", {{"APPDATA", ""}}, 0, "/h/Velarix"},
  };
  for (const auto& c : cases) {
    // The executable's folder given to the configuration does not exist, so no settings file
    // beside the program can influence the outcome.
    Host h = fake_host(c.os, c.env, "/h", c.uid);
    AgentConfig cfg(h, "/nonexistent-exe-dir");
    EXPECT_EQ(velarix::auto_activation_fallback_dir(h, cfg), c.want) << c.os << " " << c.uid;
  }
}

}  // namespace vx_unit_enrollment
