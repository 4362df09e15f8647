// check_firewall on Linux: the rule sets the kernel holds (nft's JSON listing, iptables-save and
// ip6tables-save) and the settings of the two common front ends (ufw, firewalld) from their
// files. The firewall is on when an input chain drops or rejects, by its policy or by an
// unconditional last rule; global_state says which chains do.
#include <algorithm>
#include <set>
#include <utility>

#include "velarix_agent/net/errors.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/process.hpp"
#include "velarix_agent/platform/text.hpp"
#include "velarix_agent/tools/check_firewall/check_firewall.hpp"
#include "velarix_agent/tools/support/children.hpp"
#include "velarix_agent/tools/support/output_lines.hpp"

namespace velarix::tools {

namespace {

// The cap spans the three kernel back ends together: _collect_linux gives each one only what the
// earlier ones left of it.
constexpr std::size_t FW_MAX_RULES_LISTED = 50;           // as many as the Windows branch lists
// A larger file is refused, not cut short. The message in fw_read_config spells this limit out as
// 1 MiB, so change both together.
constexpr std::size_t FW_MAX_CONFIG_BYTES = 1024 * 1024;  // ufw and firewalld files

// substr clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool fw_starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Changes A to Z only, so the result does not depend on the locale. iptables-save writes DROP
// where nft writes drop, and this lets both be compared in one form.
std::string fw_lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// ---- nft's JSON ----

std::string fw_value_text(const json& v);

// Recurses with fw_value_text, which is declared ahead for that reason: a list may hold ranges,
// prefixes or further lists.
std::string fw_joined(const json& items, const char* sep) {
  std::string out;
  for (const json& item : items) {
    if (!out.empty()) out += sep;
    out += fw_value_text(item);
  }
  return out;
}

// A match operand as nft writes it in its text listing, near enough to read.
std::string fw_value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_array()) return fw_joined(v, ",");
  if (!v.is_object() || v.empty()) return v.is_null() ? "" : v.dump();
  const std::string key = v.begin().key();
  const json& inner = v.begin().value();
  if (key == "set")
    return "{ " + fw_joined(inner.is_array() ? inner : json::array({inner}), ", ") + " }";
  if (key == "prefix" && inner.is_object())
    return fw_value_text(inner.value("addr", json())) + "/" +
           fw_value_text(inner.value("len", json()));
  if (key == "range" && inner.is_array() && inner.size() == 2)
    return fw_value_text(inner[0]) + "-" + fw_value_text(inner[1]);
  if (key == "payload" && inner.is_object()) {
    if (inner.contains("protocol"))
      return fw_value_text(inner["protocol"]) + " " + fw_value_text(inner.value("field", json()));
    // A raw payload match has no protocol or field name, only a position: base nh, offset 96 and
    // length 32 give "@nh,96,32".
    return "@" + fw_value_text(inner.value("base", json())) + "," +
           fw_value_text(inner.value("offset", json())) + "," +
           fw_value_text(inner.value("len", json()));
  }
  if ((key == "meta" || key == "ct") && inner.is_object())
    return key + " " + fw_value_text(inner.value("key", json()));
  // Kinds not handled above are shown by their key alone, so the text loses detail but the rule is
  // still listed.
  return key;
}

// What a left operand matches on, for the rule entry's fields.
enum class FwField { none, protocol, port, source };
// Sorts a match by its left side so that fw_nft_rule knows which field the right side fills.
// `proto` is written only for a destination port whose protocol is named, and is otherwise left as
// the caller set it.
FwField fw_field_of(const json& left, std::string* proto) {
  if (!left.is_object()) return FwField::none;
  if (auto p = left.find("payload"); p != left.end() && p->is_object()) {
    const std::string protocol = p->value("protocol", "");
    const std::string field = p->value("field", "");
    if (field == "dport") {
      // "th" is nft's generic transport header and names no protocol; in such a rule the protocol
      // comes from a separate match, such as meta l4proto.
      if (protocol != "th") *proto = protocol;
      return FwField::port;
    }
    if (field == "saddr" && (protocol == "ip" || protocol == "ip6")) return FwField::source;
    if (field == "protocol" || field == "nexthdr") return FwField::protocol;
  }
  if (auto m = left.find("meta");
      m != left.end() && m->is_object() && m->value("key", "") == "l4proto")
    return FwField::protocol;
  return FwField::none;
}

// Walks the expressions in order, building the readable text and the rule's fields together. A
// match on tcp dport with 22, followed by accept, gives the text "tcp dport 22 accept", protocol
// "tcp", port "22" and verdict "accept", and the rule is not unconditional.
FirewallRule fw_nft_rule(const json& rule) {
  FirewallRule r;
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  bool only_bookkeeping = true;  // counters and logging only, so far
  const json exprs = rule.value("expr", json::array());
  for (const json& e : exprs) {
    if (!e.is_object() || e.empty()) continue;
    const std::string key = e.begin().key();
    const json& inner = e.begin().value();
    if (key == "match" && inner.is_object()) {
      const json left = inner.value("left", json());
      const json right = inner.value("right", json());
      const std::string op = inner.value("op", "==");
      const std::string rhs = fw_value_text(right);
      // Equality and set membership are implied in nft's own notation, so they get a plain space;
      // other operators are written out, as in "tcp dport != 22".
      add(fw_value_text(left) + (op == "==" || op == "in" ? " " : " " + op + " ") + rhs);
      std::string proto;
      switch (fw_field_of(left, &proto)) {
        case FwField::port:
          r.local_port = rhs;
          // A protocol found by an earlier explicit match is kept; the one implied by the port
          // match only fills a gap.
          if (!proto.empty() && r.protocol.empty()) r.protocol = proto;
          break;
        case FwField::protocol:
          r.protocol = rhs;
          break;
        case FwField::source:
          r.remote_address = rhs;
          break;
        case FwField::none:
          break;
      }
      only_bookkeeping = false;
    } else if (key == "accept" || key == "drop" || key == "reject" || key == "return") {
      add(key);
      r.verdict = key;
      // Depends on what came before the verdict: "counter drop" is unconditional because a counter
      // lets every packet through to the drop, while "tcp dport 22 drop" is not.
      r.unconditional = only_bookkeeping;
    } else if ((key == "jump" || key == "goto") && inner.is_object()) {
      r.verdict = key;
      // The name is kept because input_allow_rules follows it to find accept rules in other
      // chains.
      r.target = inner.value("target", "");
      add(key + " " + r.target);
    } else if (key == "counter" || key == "log") {
      add(key);
    } else {
      // An expression not known here may narrow the rule, so it is assumed to. Otherwise a limited
      // drop at the end of a chain could be reported as blocking everything.
      add(key);
      only_bookkeeping = false;
    }
  }
  if (auto c = rule.find("comment"); c != rule.end() && c->is_string())
    add("comment \"" + c->get<std::string>() + "\"");
  r.text = text;
  return r;
}

// Both the skip list built in _collect_linux and the test in fw_skipped use this form, for example
// "ip filter"; the two must stay identical for a table to be recognised.
std::string fw_table_key(const std::string& family, const std::string& table) {
  return family + " " + table;
}

bool fw_skipped(const FirewallChain& c, const std::vector<std::string>& skip) {
  return std::find(skip.begin(), skip.end(), fw_table_key(c.family, c.table)) != skip.end();
}

// nft tables of different families may share a name, so the family is part of the label: "nftables
// inet filter input". For the other back ends the name already tells the family, as in "ip6tables
// filter INPUT".
std::string fw_chain_label(const FirewallChain& c, const std::string& backend) {
  if (backend == "nftables") return backend + " " + c.family + " " + c.table + " " + c.name;
  return backend + " " + c.table + " " + c.name;
}

// Goes by the hook and not by the name: an nft base chain may have any name, and a chain called
// "input" without a hook sees packets only when another chain sends them there.
bool fw_is_input(const FirewallChain& c) { return c.hook == "input"; }

// ---- iptables-save ----

const char* fw_builtin_hook(const std::string& chain) {
  if (chain == "INPUT") return "input";
  if (chain == "OUTPUT") return "output";
  if (chain == "FORWARD") return "forward";
  if (chain == "PREROUTING") return "prerouting";
  if (chain == "POSTROUTING") return "postrouting";
  return "";
}

// Reads the words after "-A <chain>" from left to right. "-A INPUT -p tcp --dport 22 -j ACCEPT"
// gives protocol "tcp", port "22" and verdict "accept", not unconditional because -p and --dport
// narrow it.
FirewallRule fw_iptables_rule(const std::string& line, const std::vector<std::string>& words) {
  FirewallRule r;
  r.text = line;
  bool only_bookkeeping = true;
  std::string negated;  // "!" before an option negates its match
  // Words 0 and 1 are "-A" and the chain name, which the caller has already used.
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_value = i + 1 < words.size();
    if (w == "!") {
      negated = "!";
      only_bookkeeping = false;
      continue;
    }
    const std::string prefix = std::exchange(negated, "");
    if ((w == "-j" || w == "--jump" || w == "-g" || w == "--goto") && has_value) {
      const std::string target = words[++i];
      if (target == "ACCEPT" || target == "DROP" || target == "REJECT" || target == "RETURN") {
        r.verdict = fw_lower_ascii(target);
        // Fixed at this point because iptables-save writes the matches before the target; options
        // of the target that follow, such as --reject-with, do not narrow the rule.
        r.unconditional = only_bookkeeping;
      } else if (target == "LOG" || target == "NFLOG") {
        // logging only: what follows still decides
      } else {
        // What is neither a built-in verdict nor logging is taken as a chain name. An extension
        // target lands here too, and does no harm: input_allow_rules finds no chain of that name.
        r.verdict = (w == "-g" || w == "--goto") ? "goto" : "jump";
        r.target = target;
      }
    } else if (w == "--reject-with" && has_value) {
      ++i;
    } else if ((w == "-m" || w == "--match") && has_value && words[i + 1] == "comment") {
      // The comment match accepts every packet, so a commented "-j DROP" still counts as
      // unconditional. Other match modules fall through to the last branch and make the rule
      // conditional.
      ++i;
    } else if (w == "--comment" && has_value) {
      ++i;
    } else if ((w == "-c" || w == "--set-counters") && i + 2 < words.size()) {
      // Two values follow, the packet count and the byte count.
      i += 2;
    } else if (w == "--log-prefix" || w == "--log-level") {
      // The value is stepped over because a log prefix is free text and could otherwise be read as
      // an option.
      if (has_value) ++i;
    } else {
      // Any other word is taken as narrowing the rule, whether or not it fills one of the fields
      // below.
      only_bookkeeping = false;
      if ((w == "-p" || w == "--protocol") && has_value)
        r.protocol = prefix + words[++i];
      else if ((w == "--dport" || w == "--dports" || w == "--destination-port") && has_value)
        r.local_port = prefix + words[++i];
      else if ((w == "-s" || w == "--source") && has_value)
        r.remote_address = prefix + words[++i];
    }
  }
  return r;
}

}  // namespace

// Turns nft's flat list into chains that own their rules. Each item is an object keyed by its
// kind; chains and rules are used, while others such as metainfo and tables are passed over. Bad
// JSON or unexpected value types throw, which fw_collect_nft turns into a failed profile.
FirewallRuleset parse_nft_ruleset(std::string_view output) {
  const json doc = json::parse(output);
  FirewallRuleset set;
  const json items = doc.value("nftables", json::array());
  if (!items.is_array()) throw std::runtime_error("nft listing without its nftables array");
  // All three parts are needed for a match, since chain names are unique only within one table of
  // one family.
  auto find_chain = [&set](const std::string& family, const std::string& table,
                           const std::string& name) -> FirewallChain* {
    for (auto& c : set.chains)
      if (c.family == family && c.table == table && c.name == name) return &c;
    return nullptr;
  };
  for (const json& item : items) {
    if (!item.is_object()) continue;
    if (auto c = item.find("chain"); c != item.end() && c->is_object()) {
      FirewallChain chain;
      chain.family = c->value("family", "");
      chain.table = c->value("table", "");
      chain.name = c->value("name", "");
      // nft gives a hook and policy only for base chains. For a regular chain both stay empty,
      // which keeps it out of the input tests.
      chain.hook = c->value("hook", "");
      chain.policy = c->value("policy", "");
      set.chains.push_back(std::move(chain));
    } else if (auto r = item.find("rule"); r != item.end() && r->is_object()) {
      FirewallChain* chain =
          find_chain(r->value("family", ""), r->value("table", ""), r->value("chain", ""));
      if (!chain) {  // a rule listed before its chain: keep it with a chain of its own
        FirewallChain made;
        made.family = r->value("family", "");
        made.table = r->value("table", "");
        made.name = r->value("chain", "");
        set.chains.push_back(std::move(made));
        // Taken after the push because growing the vector may move its elements. For the same
        // reason the pointer is not kept beyond this item.
        chain = &set.chains.back();
      }
      chain->rules.push_back(fw_nft_rule(*r));
    }
  }
  return set;
}

// Splits one rule line the way iptables-save quotes it, so that a comment stays a single word.
// From --comment "ssh \"lan\"" come the two words --comment and ssh "lan", without the outer
// quotes or the backslashes.
std::vector<std::string> iptables_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Handled before the quote test, so an escaped quote is ordinary text and does not end the
    // quoted part.
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      // Marks a word as begun even if nothing stands between the quotes, so "" yields an empty
      // word and the words after it keep their places.
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word
      // starts.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Reads line by line and remembers the current table: "*filter" sets it, ":INPUT DROP [0:0]"
// declares a chain in it and "-A INPUT ..." adds a rule to one. Other lines, such as COMMIT, are
// ignored.
FirewallRuleset parse_iptables_save(std::string_view output, const std::string& family) {
  FirewallRuleset set;
  std::string table;
  for (const std::string& raw : output_lines(output)) {
    const std::string line(text::trim_ascii(raw));
    if (line.empty()) continue;
    if (line[0] == '#') {
      // Only the first such line counts. Its "(nf_tables)" mark tells that these tables live in
      // nftables, and _collect_linux relies on it to avoid counting them twice.
      if (set.header.empty() && fw_starts_with(line, "# Generated by")) {
        set.header = line;
        set.nf_tables_backend = line.find("(nf_tables)") != std::string::npos;
      }
    } else if (line[0] == '*') {
      table = line.substr(1);
    } else if (line[0] == ':') {
      const auto words = split_white(std::string_view(line).substr(1));
      if (words.empty()) continue;
      FirewallChain c;
      c.family = family;
      c.table = table;
      c.name = words[0];
      const std::string policy = words.size() > 1 ? words[1] : "-";
      // User-defined chains have "-" in place of a policy. They get neither policy nor hook, so a
      // user chain is never taken for an input chain, whatever its name.
      if (policy != "-") {
        c.policy = policy;
        c.hook = fw_builtin_hook(c.name);
      }
      set.chains.push_back(std::move(c));
    } else if (fw_starts_with(line, "-A ")) {
      const auto words = iptables_words(line);
      if (words.size() < 2) continue;
      // The table is compared as well, because names such as INPUT and OUTPUT occur in several
      // tables. The family needs no test: it is the same for the whole set.
      auto it = std::find_if(set.chains.begin(), set.chains.end(), [&](const FirewallChain& c) {
        return c.table == table && c.name == words[1];
      });
      if (it == set.chains.end()) {
        FirewallChain c;
        c.family = family;
        c.table = table;
        c.name = words[1];
        set.chains.push_back(std::move(c));
        // Set again because the push may have moved the vector's storage and made the old iterator
        // invalid.
        it = std::prev(set.chains.end());
      }
      it->rules.push_back(fw_iptables_rule(line, words));
    }
  }
  return set;
}

// Gives at most one reason per input chain, and an empty result means that the firewall counts as
// off. The policy is looked at first, and the last rule only if the policy lets packets pass.
std::vector<std::string> input_block_reasons(const FirewallRuleset& set, const std::string& backend,
                                             const std::vector<std::string>& skip) {
  std::vector<std::string> reasons;
  for (const auto& c : set.chains) {
    if (!fw_is_input(c) || fw_skipped(c, skip)) continue;
    const std::string policy = fw_lower_ascii(c.policy);
    if (policy == "drop" || policy == "reject") {
      reasons.push_back(fw_chain_label(c, backend) + ": policy " + policy);
    } else if (!c.rules.empty()) {
      // With policy ACCEPT and "-A INPUT -j DROP" at the end, the reason reads "iptables filter
      // INPUT: final rule -A INPUT -j DROP". Ending in "-p tcp -j DROP" instead gives no reason,
      // since other packets still reach the policy.
      const FirewallRule& last = c.rules.back();
      if (last.unconditional && (last.verdict == "drop" || last.verdict == "reject"))
        reasons.push_back(fw_chain_label(c, backend) + ": final rule " + last.text);
    }
  }
  return reasons;
}

json input_allow_rules(const FirewallRuleset& set, const std::string& backend, std::size_t limit,
                       const std::vector<std::string>& skip) {
  json out = json::array();
  // The input chains first, then what they jump or go to, breadth first, each chain once.
  std::vector<const FirewallChain*> queue;
  // Besides avoiding repeats, this ends the walk when chains refer to each other in a circle.
  std::set<const FirewallChain*> seen;
  for (const auto& c : set.chains)
    if (fw_is_input(c) && !fw_skipped(c, skip) && seen.insert(&c).second) queue.push_back(&c);
  for (std::size_t i = 0; i < queue.size() && out.size() < limit; ++i) {
    // Refers to the chain inside the set and not to the queue's slot, so it stays valid when the
    // queue grows in the loop below.
    const FirewallChain& c = *queue[i];
    for (const auto& r : c.rules) {
      if (r.verdict == "accept" && out.size() < limit) {
        json e = json::object();
        e["name"] = r.text;
        e["profile"] = fw_chain_label(c, backend);
        e["protocol"] = r.protocol;
        e["local_port"] = r.local_port;
        e["remote_address"] = r.remote_address;
        out.push_back(std::move(e));
      } else if ((r.verdict == "jump" || r.verdict == "goto") && !r.target.empty()) {
        // A jump stays within its own table, so family and table must agree with those of the
        // chain that holds the rule.
        for (const auto& t : set.chains)
          if (t.family == c.family && t.table == c.table && t.name == r.target &&
              seen.insert(&t).second)
            queue.push_back(&t);
      }
    }
  }
  return out;
}

json chain_entries(const FirewallRuleset& set) {
  json out = json::array();
  for (const auto& c : set.chains) {
    json e = json::object();
    e["family"] = c.family;
    e["table"] = c.table;
    e["name"] = c.name;
    // Null marks a chain that is not attached to a hook, so the reader can tell it from a base
    // chain.
    e["hook"] = c.hook.empty() ? json(nullptr) : json(c.hook);
    e["policy"] = c.policy.empty() ? json(nullptr) : json(c.policy);
    e["rules"] = c.rules.size();
    out.push_back(std::move(e));
  }
  return out;
}

// ufw records each rule in a comment line of its rules file, and that line is read instead of the
// iptables rules below it. The sample line gives profile "ufw allow in", protocol "tcp", port "22"
// and an empty remote address.
json ufw_tuple_rules(std::string_view user_rules) {
  // ### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in[_comment=...]
  // action proto dport dst sport src direction
  json out = json::array();
  for (const std::string& raw : output_lines(user_rules)) {
    const std::string line(text::trim_ascii(raw));
    if (!fw_starts_with(line, "### tuple ###")) continue;
    const auto w = split_white(std::string_view(line).substr(13));
    // The fields are taken by position up to the source at index 5, with the direction after it,
    // so a shorter line cannot be read.
    if (w.size() < 7) continue;
    // allow, deny, reject, limit (with "_log" and the like); the direction comes last, with
    // "_<interface>" or "_comment=<hex>" after it; application rules put two names before it.
    const std::string action = w[0].substr(0, w[0].find_first_of("-_"));
    json e = json::object();
    e["name"] = text::strip(std::string_view(line).substr(13));
    // What follows the underscore is cut off, so "in_eth0" is shown as "in".
    e["profile"] = "ufw " + action + " " + w.back().substr(0, w.back().find('_'));
    e["protocol"] = w[1] == "any" ? "" : w[1];
    e["local_port"] = w[2] == "any" ? "" : w[2];
    // The any-address of either family becomes an empty string, as does "any" for protocol and
    // port: empty means no restriction.
    e["remote_address"] = w[5] == "0.0.0.0/0" || w[5] == "::/0" ? "" : w[5];
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The value of `key=value` lines (shell-style files: ufw.conf, firewalld.conf); the last wins.
std::optional<std::string> fw_conf_value(std::string_view conf, std::string_view key) {
  std::optional<std::string> value;
  for (const std::string& raw : output_lines(conf)) {
    const std::string line(text::trim_ascii(raw));
    if (line.empty() || line[0] == '#' || !fw_starts_with(line, key)) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    rest = text::trim_ascii(rest);
    // Blanks may stand around the "=". A longer key that merely begins with the wanted one fails
    // here, since its next character is not "=".
    if (rest.empty() || rest[0] != '=') continue;
    std::string v(text::trim_ascii(rest.substr(1)));
    // One pair of matching quotes is removed; the size test keeps a lone quote character from
    // counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    value = v;
  }
  return value;
}

// The value of attribute `name` inside one XML tag's text.
std::string fw_xml_attribute(std::string_view tag, std::string_view name) {
  // A hit may be something other than the attribute, so the search goes on until one is followed
  // by "=" and a quote. In `port port="8080"` the first "port" is the element's name and is
  // followed by a letter; the second one gives "8080".
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    // An attribute name must follow white space, which rules out a hit at the end of a longer
    // name.
    if (at > 0 && tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n') continue;
    std::size_t i = at + name.size();
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t')) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t')) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    // The value ends at the same kind of quote that opened it, so the other kind may occur inside.
    const char q = tag[i];
    const std::size_t end = tag.find(q, i + 1);
    if (end == std::string_view::npos) return "";
    return std::string(tag.substr(i + 1, end - i - 1));
  }
  return "";
}

}  // namespace

// A missing key counts as off, like any value other than "yes" in whatever letter case.
bool ufw_conf_enabled(std::string_view conf) {
  const auto v = fw_conf_value(conf, "ENABLED");
  return v && fw_lower_ascii(*v) == "yes";
}

std::optional<std::string> firewalld_default_zone(std::string_view conf) {
  auto v = fw_conf_value(conf, "DefaultZone");
  // An empty setting is treated like an absent one, so the caller's fallback name applies to both.
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Scans from tag to tag without building a tree, which is enough for the flat zone format. `<port
// port="8080" protocol="tcp"/>` adds "8080/tcp" to the ports, and `<service name="ssh"/>` adds
// "ssh" to the services.
json firewalld_zone(std::string_view xml) {
  json zone = json::object();
  // Stays in place when the zone element has no target attribute.
  zone["target"] = "default";
  json services = json::array();
  json ports = json::array();
  for (std::size_t open = xml.find('<'); open != std::string_view::npos;
       open = xml.find('<', open + 1)) {
    const std::size_t close = xml.find('>', open);
    // A tag cut off at the end of the text stops the scan; what was collected up to there is
    // returned.
    if (close == std::string_view::npos) break;
    const std::string_view tag = xml.substr(open + 1, close - open - 1);
    if (fw_starts_with(tag, "zone ") || fw_starts_with(tag, "zone\t")) {
      const std::string target = fw_xml_attribute(tag, "target");
      if (!target.empty()) zone["target"] = target;
    } else if (fw_starts_with(tag, "service ") || fw_starts_with(tag, "service\t")) {
      services.push_back(fw_xml_attribute(tag, "name"));
    } else if (fw_starts_with(tag, "port ") || fw_starts_with(tag, "port\t")) {
      ports.push_back(fw_xml_attribute(tag, "port") + "/" + fw_xml_attribute(tag, "protocol"));
    } else if (fw_starts_with(tag, "rule")) {
      // rich rules carry their own service and port elements: skip to the end of the rule
      const std::size_t end = xml.find("</rule>", close);
      if (end == std::string_view::npos) break;
      // The loop's own step searches from the character after this one, so it resumes behind the
      // closing rule tag.
      open = end;
    }
  }
  zone["services"] = std::move(services);
  zone["ports"] = std::move(ports);
  return zone;
}

namespace {

// A program's output decoded with replacement: rule comments and interface names are any bytes.
TextRunResult fw_run_lossy(const Host& host, const std::string& name, std::vector<std::string> args) {
  // The program is looked up through the host, and its arguments are passed as a list.
  std::vector<std::string> argv;
  argv.push_back(host.program(name));
  for (auto& a : args) argv.push_back(std::move(a));
  return support::run_child_lossy(host, argv, 10);
}

// "enabled" is null and not false here, so that a state that could not be determined differs from
// a firewall that is off.
json fw_failed_profile(const std::string& why) {
  json p = json::object();
  p["enabled"] = nullptr;
  p["error"] = why;
  return p;
}

// Prefers the error stream and falls back to standard output for programs that report there. With
// both empty, the text ends after the status number.
std::string fw_failure_text(const std::string& program, const TextRunResult& r) {
  std::string why = text::strip(r.stderr_text);
  if (why.empty()) why = text::strip(r.stdout_text);
  return program + " exited with status " + std::to_string(r.exit_code) +
         (why.empty() ? "" : ": " + why);
}

// What one kernel back end holds.
struct FwBackend {
  std::string name;  // "nftables", "iptables", "ip6tables"
  // Present only when the listing was read and parsed. When it is empty, `profile` holds an
  // "error" text, which _collect_linux reads without a further check, so the two must be set
  // together.
  std::optional<FirewallRuleset> set;
  json profile;
};

// nft's chain list in a few lines: "inet filter input: hook input, policy drop, 3 rules".
std::string fw_nft_summary(const FirewallRuleset& set) {
  std::string out;
  for (const auto& c : set.chains) {
    if (!out.empty()) out += '\n';
    out += c.family + " " + c.table + " " + c.name + ":";
    if (!c.hook.empty()) out += " hook " + c.hook + ",";
    if (!c.policy.empty()) out += " policy " + c.policy + ",";
    out += " " + std::to_string(c.rules.size()) + (c.rules.size() == 1 ? " rule" : " rules");
  }
  // An empty listing is a valid answer, so it gets a text of its own and does not look like
  // missing output.
  return out.empty() ? "no tables" : out;
}

// iptables-save's header and chain lines, in the order it wrote them.
std::string fw_iptables_summary(std::string_view output) {
  std::string out;
  for (const std::string& raw : output_lines(output)) {
    const std::string line(text::trim_ascii(raw));
    if (fw_starts_with(line, "# Generated by") ||
        (!line.empty() && (line[0] == '*' || line[0] == ':'))) {
      if (!out.empty()) out += '\n';
      out += line;
    }
  }
  return out.empty() ? "no tables" : out;
}

// Failures do not leave this function as standard exceptions: a non-zero exit, bad JSON or a
// program that cannot be started ends up in the profile, and the other back ends are still asked.
FwBackend fw_collect_nft(const Host& host) {
  FwBackend b{"nftables", std::nullopt, json()};
  try {
    const TextRunResult r = fw_run_lossy(host, "nft", {"-j", "list", "ruleset"});
    if (r.exit_code != 0) {
      b.profile = fw_failed_profile(fw_failure_text("nft", r));
      return b;
    }
    b.set = parse_nft_ruleset(r.stdout_text);
    b.profile = json::object();
    // No table is skipped here, so this profile shows all that nft lists, including tables that
    // iptables-save shows too. Only the totals in _collect_linux leave those out.
    b.profile["enabled"] = !input_block_reasons(*b.set, b.name).empty();
    b.profile["raw"] = fw_nft_summary(*b.set);
    b.profile["chains"] = chain_entries(*b.set);
  } catch (const std::exception& e) {
    // The exception may come after the set was filled, and a failed profile must not go with a
    // usable set.
    b.set.reset();
    b.profile = fw_failed_profile(net::error_text(e));
  }
  return b;
}

FwBackend fw_collect_iptables(const Host& host, const std::string& program,
                              const std::string& family) {
  // This name becomes the key in "profiles" and the first word of the chain labels, so it drops
  // the "-save" of the program.
  FwBackend b{program == "iptables-save" ? "iptables" : "ip6tables", std::nullopt, json()};
  try {
    const TextRunResult r = fw_run_lossy(host, program, {});
    if (r.exit_code != 0) {
      b.profile = fw_failed_profile(fw_failure_text(program, r));
      return b;
    }
    b.set = parse_iptables_save(r.stdout_text, family);
    b.profile = json::object();
    b.profile["enabled"] = !input_block_reasons(*b.set, b.name).empty();
    b.profile["raw"] = fw_iptables_summary(r.stdout_text);
    b.profile["chains"] = chain_entries(*b.set);
  } catch (const std::exception& e) {
    b.set.reset();
    b.profile = fw_failed_profile(net::error_text(e));
  }
  return b;
}

// A configuration file's text: nullopt when it does not exist; std::runtime_error when it
// exists but cannot be used (unreadable, not a file, over the cap).
std::optional<std::string> fw_read_config(const Host& host, const std::string& path) {
  const file::ReadResult r = file::read_capped(host.in_root(path), FW_MAX_CONFIG_BYTES);
  switch (r.status) {
    case file::ReadResult::Status::ok:
      // Invalid bytes are replaced because the text ends up in JSON strings, which must be valid
      // UTF-8 to be written out.
      return text::utf8_replace(r.data);
    case file::ReadResult::Status::failed:
      // A path whose parent is not a folder cannot exist either, so both errors mean absent.
      // Others, such as denied access, are thrown so that they are not mistaken for a front end
      // that is not installed.
      if (r.error == std::errc::no_such_file_or_directory || r.error == std::errc::not_a_directory)
        return std::nullopt;
      throw std::runtime_error(path + ": " + file::error_text(r.error));
    case file::ReadResult::Status::not_regular:
      throw std::runtime_error(path + ": not a regular file");
    case file::ReadResult::Status::too_large:
      throw std::runtime_error(path + ": larger than 1 MiB, skipped");
  }
  return std::nullopt;
}

json fw_ufw_profile(const Host& host) {
  // The configuration file decides whether ufw is there at all, and the running program's answer
  // then takes precedence over its ENABLED value. An exception anywhere outside the inner try
  // makes the whole profile a failed one.
  try {
    const auto conf = fw_read_config(host, "/etc/ufw/ufw.conf");
    json p = json::object();
    if (!conf) {  // not installed
      p["enabled"] = false;
      p["raw"] = "";
      p["rules"] = json::array();
      return p;
    }
    bool enabled = ufw_conf_enabled(*conf);
    std::string raw;
    // ufw's own report of the running state, where the program is there.
    try {
      const TextRunResult r = fw_run_lossy(host, "ufw", {"status", "verbose"});
      if (r.exit_code == 0) {
        raw = text::strip(r.stdout_text);
        const std::string lower = fw_lower_ascii(raw);
        // Neither text is a prefix of the other, so at most one of these applies. Output that
        // begins otherwise, for instance in another language, leaves the value from the file.
        if (fw_starts_with(lower, "status: active")) enabled = true;
        if (fw_starts_with(lower, "status: inactive")) enabled = false;
      }
    } catch (const std::exception&) {
      // not installed as a program: the configuration file answers
    }
    // Reached when the program is absent, failed or printed nothing; the setting that was used is
    // then shown in its place.
    if (raw.empty()) {
      const auto v = fw_conf_value(*conf, "ENABLED");
      raw = "ENABLED=" + v.value_or("");
    }
    json rules = json::array();
    for (const char* path : {"/etc/ufw/user.rules", "/etc/ufw/user6.rules"}) {
      const auto content = fw_read_config(host, path);
      // The IPv4 and IPv6 files are separate, and either may be absent. One that exists but cannot
      // be read throws and replaces the whole profile, so a partial rule list is not passed off as
      // complete.
      if (!content) continue;
      for (auto& e : ufw_tuple_rules(*content)) rules.push_back(std::move(e));
    }
    p["enabled"] = enabled;
    p["raw"] = raw;
    p["rules"] = std::move(rules);
    return p;
  } catch (const std::exception& e) {
    return fw_failed_profile(net::error_text(e));
  }
}

// firewalld's unit is enabled when a .wants link of some target names it.
bool fw_firewalld_unit_enabled(const Host& host) {
  for (const char* target :
       {"multi-user.target", "graphical.target", "network-pre.target", "basic.target"}) {
    std::error_code ec;
    const std::string link =
        std::string("/etc/systemd/system/") + target + ".wants/firewalld.service";
    // The link itself is looked up without following it, so it counts even if the unit file it
    // points to cannot be reached below the host's root.
    if (file::status(host.in_root(link), false, ec)) return true;
  }
  return false;
}

json fw_firewalld_profile(const Host& host) {
  try {
    auto conf = fw_read_config(host, "/etc/firewalld/firewalld.conf");
    // The administrator's copy below /etc takes the place of the packaged default as a whole; the
    // two are not merged. The zone files further down follow the same order.
    if (!conf) conf = fw_read_config(host, "/usr/lib/firewalld/firewalld.conf");
    json p = json::object();
    if (!conf) {
      p["enabled"] = false;
      p["raw"] = "";
      p["default_zone"] = nullptr;
      p["services"] = json::array();
      p["ports"] = json::array();
      return p;
    }
    // Used when the setting is absent or empty; "public" is also firewalld's own default zone.
    const std::string zone_name = firewalld_default_zone(*conf).value_or("public");
    json zone = json::object();
    // Zone names come from a root-owned file, yet a name with a slash would leave the folder.
    if (zone_name.find('/') == std::string::npos && zone_name != ".." && zone_name != ".") {
      auto xml = fw_read_config(host, "/etc/firewalld/zones/" + zone_name + ".xml");
      if (!xml) xml = fw_read_config(host, "/usr/lib/firewalld/zones/" + zone_name + ".xml");
      if (xml) zone = firewalld_zone(*xml);
    }
    // Tells whether systemd is set to start firewalld, not whether it is running; the rules in
    // force are covered by the kernel back ends.
    p["enabled"] = fw_firewalld_unit_enabled(host);
    // The zone object is still empty if its name was refused or no file was found. The target is
    // then left out here, and the two lists below become empty.
    p["raw"] = "DefaultZone=" + zone_name +
               (zone.contains("target") ? ", target " + zone["target"].get<std::string>() : "");
    p["default_zone"] = zone_name;
    p["services"] = zone.value("services", json::array());
    p["ports"] = zone.value("ports", json::array());
    return p;
  } catch (const std::exception& e) {
    return fw_failed_profile(net::error_text(e));
  }
}

}  // namespace

// Collects in two layers: the kernel's rule sets decide whether the firewall is on, and the front
// ends' profiles only add detail. A ufw profile may therefore say enabled while the overall result
// is off. Runs child programs and reads files, so it blocks.
json CheckFirewallTool::_collect_linux(const Host& host, bool show_rules) {
  std::vector<FwBackend> kernel;
  kernel.push_back(fw_collect_nft(host));
  kernel.push_back(fw_collect_iptables(host, "iptables-save", "ip"));
  kernel.push_back(fw_collect_iptables(host, "ip6tables-save", "ip6"));

  // iptables-nft keeps its tables in nftables, where nft lists them too: those are counted
  // and listed once, through iptables-save.
  std::vector<std::string> shadowed;
  for (const FwBackend& b : kernel) {
    // Legacy iptables keeps its tables outside nftables, so nothing is hidden for it. If
    // iptables-save failed, its tables are not hidden either and count through nft.
    if (b.name == "nftables" || !b.set || !b.set->nf_tables_backend) continue;
    for (const auto& c : b.set->chains) {
      const std::string key = fw_table_key(c.family, c.table);
      if (std::find(shadowed.begin(), shadowed.end(), key) == shadowed.end())
        shadowed.push_back(key);
    }
  }
  std::vector<std::string> reasons;
  json rules = json::array();
  std::string first_error;
  bool any_read = false;
  for (const FwBackend& b : kernel) {
    // One readable back end is enough for a verdict. The first failure is kept for the case that
    // none could be read, which must be reported as an error and not as disabled.
    if (!b.set) {
      if (first_error.empty()) first_error = b.name + ": " + b.profile["error"].get<std::string>();
      continue;
    }
    any_read = true;
    // The list applies to nft alone. If it were applied to the iptables sets too, the shared
    // tables would drop out of the result entirely.
    const std::vector<std::string> skip =
        b.name == "nftables" ? shadowed : std::vector<std::string>{};
    for (auto& r : input_block_reasons(*b.set, b.name, skip)) reasons.push_back(std::move(r));
    // Only the remaining room is passed on, so nft's rules come first: after 30 of them, iptables
    // may add 20 at most.
    if (show_rules && rules.size() < FW_MAX_RULES_LISTED)
      for (auto& e : input_allow_rules(*b.set, b.name, FW_MAX_RULES_LISTED - rules.size(), skip))
        rules.push_back(std::move(e));
  }
  // One blocking input chain in any back end is enough. Two of them give "enabled: " followed by
  // both reasons, separated by "; ".
  const bool enabled = !reasons.empty();
  std::string global_state;
  if (enabled) {
    global_state = "enabled: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) global_state += (i ? "; " : "") + reasons[i];
  } else if (any_read) {
    global_state = "disabled: no input chain drops or rejects";
  } else {
    global_state = "error: " + first_error;
  }

  json profiles = json::object();
  // Moves the profiles out, so it has to come after the loop above that reads their error texts.
  for (FwBackend& b : kernel) profiles[b.name] = std::move(b.profile);
  profiles["ufw"] = fw_ufw_profile(host);
  profiles["firewalld"] = fw_firewalld_profile(host);

  json r = json::object();
  r["platform"] = "linux";
  r["global_state"] = global_state;
  r["enabled"] = enabled;
  r["profiles"] = std::move(profiles);
  // The kernel has no separate profiles to compare, so this repeats the overall state.
  r["all_profiles_enabled"] = enabled;
  // Taken before the move empties the array. It counts the rules listed, so it stops at the cap
  // and is 0 when show_rules is off.
  const std::size_t total = rules.size();
  r["inbound_allow_rules"] = std::move(rules);
  r["total_rules"] = total;
  return r;
}

}  // namespace velarix::tools
