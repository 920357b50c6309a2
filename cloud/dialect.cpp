#include "cloud/dialect.h"

#include <algorithm>
#include <array>
#include <cctype>
#include "common/text.h"

namespace corvane::cloud {
namespace {

enum class Tok { kWord, kQuotedIdent, kString, kNumber, kPositional, kNamed, kPunct, kSemicolon };

struct Token {
  Tok kind;
  std::string text;  // identifier/name without quotes or colon; literal text otherwise
  bool space_before = false;
};

bool is_word_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

bool is_word(const Token& t, std::string_view upper_word) {
  return t.kind == Tok::kWord && t.text.size() == upper_word.size() && to_upper(t.text) == upper_word;
}

Result<std::vector<Token>> tokenize(std::string_view s, Dialect target) {
  // The engine stops reading at a NUL, even inside a literal, so the text
  // after it would be checked here but never run (a WHERE clause dropped).
  if (s.find('\0') != std::string_view::npos) return err("The statement contains a NUL byte");
  std::vector<Token> out;
  bool space = false;
  std::size_t i = 0;
  const std::size_t n = s.size();
  bool ended = false;  // a `;` was seen
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      space = true;
      ++i;
      continue;
    }
    // Comments are dropped from the text sent on, so what was checked here is
    // exactly what runs (MariaDB would execute /*! ... */ comments).
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
      space = true;
      continue;
    }
    if (c == '#' && target == Dialect::kMariaDb) {
      while (i < n && s[i] != '\n') ++i;
      space = true;
      continue;
    }
    if (c == '#') {
      // SQLite reads #name as a parameter of its own.
      std::size_t j = i + 1;
      while (j < n && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
      return err("Unsupported placeholder " + std::string(s.substr(i, j - i)) + "; use ? or :name");
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return err("Unterminated comment in statement");
      i = end + 2;
      space = true;
      continue;
    }
    if (ended) return err("Only one statement per request is allowed");
    if (out.size() >= kMaxStatementTokens)
      return err("The statement has more than " + std::to_string(kMaxStatementTokens) +
                 " tokens; send values as params");
    Token t{Tok::kPunct, {}, space};
    space = false;
    if (c == '\'') {
      std::size_t j = i + 1;
      std::string text = "'";
      for (;;) {
        if (j >= n) return err("Unterminated string literal in statement");
        if (s[j] == '\'') {
          if (j + 1 < n && s[j + 1] == '\'') {
            text += "''";
            j += 2;
            continue;
          }
          break;
        }
        text += s[j++];
      }
      text += '\'';
      t.kind = Tok::kString;
      t.text = std::move(text);
      i = j + 1;
    } else if (c == '`' || c == '"') {
      const char q = static_cast<char>(c);
      std::size_t j = i + 1;
      std::string name;
      for (;;) {
        if (j >= n) return err("Unterminated quoted identifier in statement");
        if (s[j] == q) {
          if (j + 1 < n && s[j + 1] == q) {
            name += q;
            j += 2;
            continue;
          }
          break;
        }
        name += s[j++];
      }
      t.kind = Tok::kQuotedIdent;
      t.text = std::move(name);
      i = j + 1;
    } else if (c == '[' && target == Dialect::kSqlite) {
      // SQLite reads [name] as a quoted identifier too (no escapes inside);
      // read otherwise, a `'`, `?` or `--` in it would be taken for what it
      // is not, and text the engine runs as a second statement would pass.
      const auto end = s.find(']', i + 1);
      if (end == std::string_view::npos) return err("Unterminated quoted identifier in statement");
      t.kind = Tok::kQuotedIdent;
      t.text = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (is_word_start(c)) {
      std::size_t j = i;
      while (j < n && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
      t.kind = Tok::kWord;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      std::size_t j = i;
      while (j < n) {
        const unsigned char d = static_cast<unsigned char>(s[j]);
        if (std::isalnum(d) || d == '.' || d == '_') {
          ++j;
        } else if ((d == '+' || d == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E') && j + 1 < n &&
                   std::isdigit(static_cast<unsigned char>(s[j + 1])) &&
                   !(s[i] == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X'))) {
          // An exponent sign only with its digits: `1E--` is a number and a
          // comment on MariaDB, and must be one here too.
          ++j;
        } else {
          break;
        }
      }
      t.kind = Tok::kNumber;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (c == '?') {
      if (i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))
        return err("Numbered placeholders are not supported; use ? or :name");
      t.kind = Tok::kPositional;
      t.text = "?";
      ++i;
    } else if (c == ':' && i + 1 < n && is_word_char(static_cast<unsigned char>(s[i + 1]))) {
      // The name runs as far as SQLite reads it (digits, `$` and non-ASCII
      // included); forms SQLite reads further (`::`, a Tcl `(...)` suffix) or
      // names that start with a digit are refused rather than read differently.
      std::size_t j = i + 1;
      while (j < n && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
      if (!is_word_start(static_cast<unsigned char>(s[i + 1])) || (j < n && (s[j] == ':' || s[j] == '(')))
        return err("Unsupported placeholder " + std::string(s.substr(i, j - i + (j < n ? 1 : 0))) + "; use ? or :name");
      t.kind = Tok::kNamed;
      t.text = std::string(s.substr(i + 1, j - i - 1));
      i = j;
    } else if (c == '$' || c == '@') {
      std::size_t j = i + 1;
      while (j < n && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
      return err("Unsupported placeholder " + std::string(s.substr(i, j - i)) + "; use ? or :name");
    } else if (c == ';') {
      t.kind = Tok::kSemicolon;
      t.text = ";";
      ended = true;
      ++i;
    } else {
      t.kind = Tok::kPunct;
      t.text = std::string(1, static_cast<char>(c));
      ++i;
    }
    out.push_back(std::move(t));
  }
  if (!out.empty() && out.back().kind == Tok::kSemicolon) out.pop_back();
  return out;
}

std::string quote_ident(const std::string& name, char q) {
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

bool file_access(const std::string& upper_word) {
  return upper_word == "OUTFILE" || upper_word == "DUMPFILE" || upper_word == "LOAD_FILE";
}

constexpr std::array<std::string_view, 9> kVerbs = {"SELECT", "INSERT", "REPLACE", "UPDATE", "DELETE",
                                                    "CREATE", "ALTER",  "DROP",    "WITH"};

}  // namespace

Result<Statement> translate(std::string_view sql, Dialect target) {
  if (sql.size() > kMaxStatementBytes)
    return err("The statement is longer than " + std::to_string(kMaxStatementBytes) + " bytes; send values as params");
  auto toks_r = tokenize(sql, target);
  if (!toks_r) return toks_r.take_error();
  std::vector<Token>& toks = toks_r.value();
  if (toks.empty()) return err("Empty statement");
  if (toks.front().kind != Tok::kWord) return err("Statement must begin with a keyword");

  Statement st;
  st.verb = to_upper(toks.front().text);
  const bool pragma = st.verb == "PRAGMA" && target == Dialect::kSqlite;
  if (!pragma && std::find(kVerbs.begin(), kVerbs.end(), st.verb) == kVerbs.end())
    return err("Statement not allowed: " + st.verb);
  // WITH may lead into a write; the backend has the last word on it.
  st.reads_only = st.verb == "SELECT" || st.verb == "WITH" || pragma;
  const bool defines_columns = st.verb == "CREATE" || st.verb == "ALTER";
  const bool creates_table =
      st.verb == "CREATE" && toks.size() > 2 &&
      (is_word(toks[1], "TABLE") || (is_word(toks[1], "TEMPORARY") && is_word(toks[2], "TABLE")) ||
       (is_word(toks[1], "TEMP") && is_word(toks[2], "TABLE")));

  // Statement-initial conflict forms.
  std::vector<Token> head;
  std::size_t start = 0;
  if (target == Dialect::kSqlite) {
    if (st.verb == "INSERT" && toks.size() > 1 && is_word(toks[1], "IGNORE")) {
      head = {{Tok::kWord, "INSERT", false}, {Tok::kWord, "OR", true}, {Tok::kWord, "IGNORE", true}};
      start = 2;
    } else if (st.verb == "REPLACE") {
      head = {{Tok::kWord, "INSERT", false}, {Tok::kWord, "OR", true}, {Tok::kWord, "REPLACE", true}};
      start = 1;
    }
  } else {
    if (st.verb == "INSERT" && toks.size() > 2 && is_word(toks[1], "OR") && is_word(toks[2], "REPLACE")) {
      head = {{Tok::kWord, "REPLACE", false}};
      start = 3;
    } else if (st.verb == "INSERT" && toks.size() > 2 && is_word(toks[1], "OR") && is_word(toks[2], "IGNORE")) {
      head = {{Tok::kWord, "INSERT", false}, {Tok::kWord, "IGNORE", true}};
      start = 3;
    }
  }

  std::string out;
  out.reserve(sql.size() + 16);
  auto emit = [&out](const Token& t, const std::string& text) {
    // Never let two tokens join into a comment opener (`-` `-`, `/` `*`).
    const bool joins = !out.empty() && !text.empty() &&
                       ((out.back() == '-' && text.front() == '-') || (out.back() == '/' && text.front() == '*'));
    if ((t.space_before || joins) && !out.empty()) out += ' ';
    out += text;
  };
  for (const auto& t : head) emit(t, t.text);

  bool saw_positional = false;
  for (std::size_t k = start; k < toks.size(); ++k) {
    const Token& t = toks[k];
    switch (t.kind) {
      case Tok::kQuotedIdent:
        // MariaDB calls a quoted function name like a bare one.
        if (target == Dialect::kMariaDb && file_access(to_upper(t.text)))
          return err("Statement not allowed: " + to_upper(t.text));
        emit(t, quote_ident(t.text, target == Dialect::kSqlite ? '"' : '`'));
        break;
      case Tok::kPositional:
        saw_positional = true;
        ++st.placeholders;
        emit(t, "?");
        break;
      case Tok::kNamed:
        st.named = true;
        ++st.placeholders;
        st.names.push_back(t.text);
        emit(t, "?");
        break;
      case Tok::kWord: {
        if (target == Dialect::kMariaDb) {
          const std::string u = to_upper(t.text);
          if (file_access(u)) return err("Statement not allowed: " + u);
          if (u == "KEY") {
            // A bare `key` column, as the local store writes it; KEY stays a
            // keyword only after PRIMARY, UNIQUE, FOREIGN or DUPLICATE.
            const bool keyword = k > 0 && (is_word(toks[k - 1], "PRIMARY") || is_word(toks[k - 1], "UNIQUE") ||
                                           is_word(toks[k - 1], "FOREIGN") || is_word(toks[k - 1], "DUPLICATE"));
            emit(t, keyword ? t.text : quote_ident(t.text, '`'));
            break;
          }
          // MySQL TEXT holds 64 KiB; template sample images and settings are larger.
          if (defines_columns && u == "TEXT") {
            emit(t, "LONGTEXT");
            break;
          }
        }
        emit(t, t.text);
        break;
      }
      default: emit(t, t.text); break;
    }
  }
  if (saw_positional && st.named) return err("A statement cannot mix ? and :name placeholders");
  // SQLite compares text byte by byte and stores UTF-8; the same table on
  // MariaDB needs the binary utf8mb4 collation to keep names distinct and intact.
  if (target == Dialect::kMariaDb && creates_table && toks.back().kind == Tok::kPunct && toks.back().text == ")")
    out += " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
  st.sql = std::move(out);
  return st;
}

}  // namespace corvane::cloud
