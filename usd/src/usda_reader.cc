// .usda text parser: a lexer that keeps line numbers and line breaks, and a recursive-descent
// parser that builds specs. Values are parsed into a small tree first and then given the type
// the file declares, so shape errors name the line they stand on.
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_set>

#include "field_rules.h"
#include "usd/errors.h"
#include "usd/layer.h"

namespace usd {

namespace {

// Checked by nest() at the start of each parse_node call, so it bounds the recursion there and,
// through the finished tree, in typed_value, dict_value and node_text. A top-level value has depth
// 0: an item inside 64 brackets is still read, one inside 65 is refused.
constexpr int kMaxNesting = 64;      // values inside values
// Compared with the depth that parse_prim_body hands to parse_prim. Root prims start at 0, and the
// body of a variant counts as one level as well.
constexpr int kMaxPrimDepth = 1000;  // prims inside prims

enum class Tok { End, Ident, Number, String, Asset, PathRef, Punct };

// One lexed unit. For strings, text holds the decoded characters without quotes; for assets and
// paths it holds what stood between the delimiters; for numbers it is the raw spelling, checked
// later against the declared type.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  // The line on which the token starts, so a string that runs over several lines is reported where
  // it opens.
  int line = 1;
  // Set when skip_space passed a line break on the way to this token. The grammar ends statements
  // with it, and also uses it to refuse names or values that slip to the next line.
  bool newline_before = false;
  bool triple_quoted = false;
};

// Hands out one token per next() call and never goes back. It copies neither the source text nor
// the name, so both must outlive it.
class Lexer {
 public:
  Lexer(std::string_view src, const std::string& name) : src_(src), name_(name) {}

  // All syntax errors of the lexer and the parser leave through this throw. Being [[noreturn]], it
  // lets functions that return a value end in a fail call.
  [[noreturn]] void fail(int line, const std::string& what) const {
    throw MalformedLayer("syntax error at line " + std::to_string(line) + " of " + name_ + ": " +
                         what);
  }

  // Picks the token kind from the first character. Numbers are tried before the lone '.', so ".5"
  // becomes a Number while ".connect" gives a '.' followed by an Ident. At the end of the text
  // each further call returns End again.
  Token next() {
    Token t;
    skip_space(t);
    t.line = line_;
    if (pos_ >= src_.size()) return t;
    char c = src_[pos_];
    if (c == '"' || c == '\'') return lex_string(t);
    if (c == '@') return lex_asset(t);
    if (c == '<') return lex_path(t);
    // An unsigned inf or nan is not a number start and comes out as an Ident, whereas "-inf" is a
    // Number. push_number accepts both spellings for floating-point types.
    if (is_number_start()) return lex_number(t);
    if (is_ident_start(static_cast<unsigned char>(c))) return lex_ident(t);
    // strchr also matches the terminating NUL of its string, so a NUL in the text would be taken
    // for punctuation here. read_usda turns such text away before a Lexer exists.
    if (std::strchr("()[]{}=,;:&", c)) {
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      ++pos_;
      return t;
    }
    if (c == '.') {  // ".connect", ".timeSamples" suffixes
      t.kind = Tok::Punct;
      t.text = ".";
      ++pos_;
      return t;
    }
    fail(line_, std::string("unexpected character '") + c + "'");
  }

 private:
  // Bytes from 0x80 up count as letters, so UTF-8 names stay in one token without being decoded.
  // Whether such a name is allowed is decided later by the Path checks.
  static bool is_ident_start(unsigned char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
  }
  static bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

  // Leaves pos_ on the next meaningful character or at the end. A '#' or '//' comment stops before
  // its line break, so the next round of the loop still counts the line and sets newline_before.
  void skip_space(Token& t) {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        ++line_;
        t.newline_before = true;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
        size_t end = src_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail(line_, "unterminated comment");
        // Line breaks inside a block comment advance the line count but do not set newline_before,
        // so such a comment does not end a statement.
        for (size_t i = pos_; i < end; ++i) line_ += src_[i] == '\n';
        pos_ = end + 2;
      } else {
        break;
      }
    }
  }

  // Needs pos_ to be inside the text. A sign counts when a digit, a '.' with a digit, or inf/nan
  // follows; a '+' or '-' with anything else behind it falls through to the "unexpected character"
  // error in next().
  bool is_number_start() const {
    char c = src_[pos_];
    auto digit_at = [&](size_t i) { return i < src_.size() && src_[i] >= '0' && src_[i] <= '9'; };
    if (c >= '0' && c <= '9') return true;
    if (c == '-' || c == '+') {
      if (digit_at(pos_ + 1)) return true;
      if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '.' && digit_at(pos_ + 2)) return true;
      return src_.substr(pos_ + 1, 3) == "inf" || src_.substr(pos_ + 1, 3) == "nan";
    }
    return c == '.' && digit_at(pos_ + 1);
  }

  Token lex_number(Token& t) {
    size_t start = pos_;
    if (src_[pos_] == '-' || src_[pos_] == '+') ++pos_;
    if (src_.substr(pos_, 3) == "inf" || src_.substr(pos_, 3) == "nan") {
      pos_ += 3;
    } else {
      // Digits and dots are collected without judging them. "1.2.3" becomes a single Number token,
      // and push_number refuses it because from_chars stops at the second dot, short of the end.
      while (pos_ < src_.size() &&
             (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '.'))
        ++pos_;
      // An exponent without digits is also taken as written: for "1e" from_chars reads just the
      // "1", and the leftover 'e' makes the value invalid.
      if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < src_.size() && (src_[pos_] == '-' || src_[pos_] == '+')) ++pos_;
        while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      }
    }
    t.kind = Tok::Number;
    t.text = std::string(src_.substr(start, pos_ - start));
    return t;
  }

  // A ':' joins the name when a letter, '_', a byte from 0x80 up or another ':' follows; otherwise
  // it stays behind as punctuation. This keeps the separator in time samples and relocates apart
  // from names such as physics:mass.
  Token lex_ident(Token& t) {
    size_t start = pos_;
    while (pos_ < src_.size()) {
      unsigned char c = static_cast<unsigned char>(src_[pos_]);
      if (is_ident_char(c)) {
        ++pos_;
      } else if (c == ':' && pos_ + 1 < src_.size() &&
                 (is_ident_start(static_cast<unsigned char>(src_[pos_ + 1])) ||
                  src_[pos_ + 1] == ':')) {
        ++pos_;  // namespaced names (physics:mass) and type names (A::B)
        // Reading src_[pos_] is in bounds because the condition above has already seen a character
        // after the first ':'. For "A::B" both colons are taken here and the loop goes on at 'B'.
        if (src_[pos_] == ':') ++pos_;
      } else {
        break;
      }
    }
    t.kind = Tok::Ident;
    t.text = std::string(src_.substr(start, pos_ - start));
    return t;
  }

  // Decodes escapes while it scans, so the parser sees final text. pos_ must stand on the opening
  // quote, and t.line must already be set, since the "unterminated" errors name the line where the
  // string began.
  Token lex_string(Token& t) {
    char q = src_[pos_];
    // An empty string "" followed by another character does not match three quotes, so it opens as
    // a single-quoted form and closes on the very next character.
    bool triple = src_.substr(pos_, 3) == std::string(3, q);
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) fail(t.line, "unterminated string");
      char c = src_[pos_];
      // In the triple form one or two quote characters are ordinary text; the first three in a row
      // end the string.
      if (triple ? src_.substr(pos_, 3) == std::string(3, q) : c == q) {
        pos_ += triple ? 3 : 1;
        break;
      }
      if (c == '\n') {
        // A raw line break is refused in the single form, which keeps a forgotten quote from
        // swallowing the following statements.
        if (!triple) fail(line_, "newline inside a quoted string");
        ++line_;
      }
      if (c == '\\') {
        if (pos_ + 1 >= src_.size()) fail(t.line, "unterminated string");
        char e = src_[++pos_];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'a':
            out += '\a';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'v':
            out += '\v';
            break;
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7': {
            // Takes up to three octal digits, the first of them being e itself: "\101" gives 1*64
            // + 0*8 + 1 = 65, the letter 'A'. A value above 255 is cut to its low byte by the cast
            // to char.
            int v = 0, n = 0;
            while (n < 3 && pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '7') {
              v = v * 8 + (src_[pos_++] - '0');
              ++n;
            }
            out += static_cast<char>(v);
            // pos_ already stands behind the last digit, so the shared ++pos_ after the switch
            // must be skipped or the next character would be lost.
            continue;
          }
          case 'x': {
            int v = 0, n = 0;
            // Steps over the 'x'; then up to two hex digits follow, so "\x41" gives 4*16 + 1 = 65.
            // A third digit is ordinary text.
            ++pos_;
            while (n < 2 && pos_ < src_.size() &&
                   std::isxdigit(static_cast<unsigned char>(src_[pos_]))) {
              char h = src_[pos_++];
              v = v * 16 + (std::isdigit(static_cast<unsigned char>(h))
                                ? h - '0'
                                : (std::tolower(h) - 'a' + 10));
              ++n;
            }
            out += static_cast<char>(v);
            continue;
          }
          // An escaped line break is kept as a line break and is allowed in the single-quoted form
          // too, because the check above sees just unescaped ones. The line must be counted here,
          // as that check was passed over.
          case '\n':
            ++line_;
            out += '\n';
            break;
          // Covers the escaped backslash and both quotes: the backslash is dropped and the
          // character kept. Unknown escapes are treated the same way instead of failing.
          default:
            out += e;
        }
        ++pos_;
        continue;
      }
      out += c;
      ++pos_;
    }
    t.kind = Tok::String;
    t.text = std::move(out);
    t.triple_quoted = triple;
    return t;
  }

  // Backslashes are plain characters in an asset path, with one exception: in the triple form
  // "\@@@" stands for a literal "@@@". The triple form exists for paths that contain '@', which
  // would close the single form.
  Token lex_asset(Token& t) {
    bool triple = src_.substr(pos_, 3) == "@@@";
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (pos_ >= src_.size() || (!triple && src_[pos_] == '\n'))
        fail(t.line, "unterminated asset path");
      if (triple && src_.substr(pos_, 4) == "\\@@@") {
        out += "@@@";
        pos_ += 4;
        continue;
      }
      if (!triple && src_[pos_] == '@') {
        ++pos_;
        break;
      }
      if (triple && src_[pos_] == '@') {
        // A run of three or more closes the path; up to two '@' before the last three belong to it.
        size_t run = 0;
        while (pos_ + run < src_.size() && src_[pos_ + run] == '@') ++run;
        // The last three '@' of the run close the path and the ones before them are text:
        // "@@@a@@@@@" has a closing run of 5, so 5 - 3 = 2 are added and the path is "a@@".
        if (run >= 3) {
          if (run > 5) fail(t.line, "too many '@' in an asset path");
          out.append(run - 3, '@');
          pos_ += run;
          break;
        }
        // One or two '@' cannot close the triple form, so they are copied as text: "@@@a@b@@@"
        // yields "a@b".
        out.append(run, '@');
        pos_ += run;
        continue;
      }
      if (src_[pos_] == '\n') ++line_;
      unsigned char c = static_cast<unsigned char>(src_[pos_]);
      // '\n' is below 0x20 as well, so the triple form cannot span lines either. Tab is the one
      // character of that range that is let through.
      if (c < 0x20 && c != '\t') fail(line_, "control character in asset path");
      out += src_[pos_++];
    }
    t.kind = Tok::Asset;
    t.text = std::move(out);
    return t;
  }

  // Takes everything up to the first '>' on the same line without checking it; path_of does that.
  // "<>" gives an empty text, which relocates and internal references accept.
  Token lex_path(Token& t) {
    size_t end = src_.find('>', pos_);
    size_t nl = src_.find('\n', pos_);
    if (end == std::string_view::npos || (nl != std::string_view::npos && nl < end))
      fail(t.line, "unterminated path");
    t.kind = Tok::PathRef;
    t.text = std::string(src_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return t;
  }

  std::string_view src_;
  // A reference, not a copy: the string given to the constructor has to live as long as the lexer,
  // because fail() reads it.
  const std::string& name_;
  size_t pos_ = 0;
  int line_ = 1;

 public:
  void skip_header() {
    size_t nl = src_.find('\n');
    pos_ = nl == std::string_view::npos ? src_.size() : nl;
  }
};

// An untyped value as written: numbers and identifiers keep their text.
struct Node {
  // Tuple and List fill items, Dict fills entries, and the other kinds use text. None is the bare
  // word None, kept apart from Ident because it blocks a value or empties a list.
  enum Kind { Number, String, Ident, Asset, PathRef, Tuple, List, Dict, None } kind = None;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> entries;  // dictionaries: "type key" and value
  // Line of the value's first token. Checks made after the lexer has moved on report this line
  // through fail_at.
  int line = 0;
};

// The list-edit word in front of a statement. None means there was no such word, and the statement
// then sets the list explicitly.
enum class Op { None, Add, Prepend, Append, Delete, Reorder };

// Works with a single token of lookahead, tok_. parse_layer loops over root prims, parse_prim_body
// recurses into children, variant sets and properties, and values go through parse_node and then
// typed_value or a key-specific check. Specs and fields are written to the layer as soon as they
// are read, so an error leaves the earlier ones in place.
class Parser {
 public:
  Parser(Layer& layer, std::string_view text, const std::string& name)
      : layer_(layer), lex_(text, name) {}

  void parse_layer(std::string_view text) {
    // Looks at the raw text because the lexer would skip this line as a '#' comment. The word and
    // the space after it are compared; the rest of the line, version included, is passed over by
    // skip_header.
    if (!(text.substr(0, 6) == "#usda " || text.substr(0, 5) == "#sdf ")) {
      lex_.fail(1, "the file does not start with '#usda 1.0'");
    }
    lex_.skip_header();
    advance();
    // Comes first because layer metadata, primOrder and the sublayer fields are all written to
    // this spec.
    layer_.create_spec(Path::absolute_root(), SpecType::PseudoRoot);
    if (is("(")) parse_metadata_block(Path::absolute_root(), SpecType::PseudoRoot, true);
    // The word __END__ stops parsing like the end of the file; text behind it is not even lexed.
    while (tok_.kind != Tok::End && !is_ident("__END__")) {
      if (is_ident("reorder")) {
        advance();
        if (expect_ident() != "rootPrims")
          fail("only rootPrims can be reordered at the top of a layer");
        expect_equals();
        layer_.set_field(Path::absolute_root(), "primOrder", Value::token_vector(name_list()));
        // No punctuation token has an empty text, so "" stands for "no closing bracket": just a
        // line break, a ';' or the end of the file will do.
        end_statement("");
        continue;
      }
      parse_prim(Path::absolute_root(), 0);
    }
  }

 private:
  // ---- token helpers ----
  void advance() { tok_ = lex_.next(); }
  // The kind is compared too, so a quoted "(" is not mistaken for a bracket.
  bool is(const char* punct) const { return tok_.kind == Tok::Punct && tok_.text == punct; }
  bool is_ident(const char* word) const { return tok_.kind == Tok::Ident && tok_.text == word; }
  // Reports the line of the lookahead token. When the offending token has already been consumed,
  // save its line first and use fail_at.
  [[noreturn]] void fail(const std::string& what) const { lex_.fail(tok_.line, what); }
  [[noreturn]] void fail_at(int line, const std::string& what) const { lex_.fail(line, what); }
  void expect(const char* punct) {
    if (!is(punct)) fail(std::string("expected '") + punct + "'" + found());
    advance();
  }
  std::string found() const {
    if (tok_.kind == Tok::End) return " but the file ended";
    return " but found '" + tok_.text + "'";
  }
  std::string expect_ident() {
    if (tok_.kind != Tok::Ident) fail("expected a name" + found());
    // Copied before advance(), which overwrites tok_.
    std::string s = tok_.text;
    advance();
    return s;
  }
  std::string expect_string() {
    if (tok_.kind != Tok::String) fail("expected a quoted string" + found());
    std::string s = tok_.text;
    advance();
    return s;
  }
  // Statements end at a line break, a ';' or the closing bracket.
  void end_statement(const char* closer) {
    if (is(";")) {
      advance();
      return;
    }
    // The closing bracket is left in place for the caller's loop to see and consume.
    if (tok_.newline_before || is(closer) || tok_.kind == Tok::End) return;
    fail("expected a line break or ';' between statements" + found());
  }
  void expect_equals() {
    expect("=");
    // Without this check a missing value would silently take the first token of the next
    // statement.
    if (tok_.newline_before) fail("the value must start on the line of its '='");
  }
  std::vector<std::string> name_list() {
    // The names must be quoted strings inside a list; a single string without brackets is refused.
    Node v = parse_node(0);
    if (v.kind != Node::List) fail_at(v.line, "expected a list of names");
    std::vector<std::string> names;
    for (const Node& i : v.items) names.push_back(token_of(i, "reorder"));
    return names;
  }
  // Statements in a prim body end at a line break or ';', never at the closing brace.
  void end_body_statement() {
    if (is(";")) {
      advance();
      return;
    }
    if (tok_.newline_before || tok_.kind == Tok::End) return;
    fail("expected a line break or ';' after the statement" + found());
  }
  void nest(int depth) const {
    if (depth > kMaxNesting)
      fail("nesting is deeper than " + std::to_string(kMaxNesting) + " levels");
  }

  // ---- values ----
  Node parse_node(int depth) {
    nest(depth);
    Node n;
    // Taken before any advance(), so a multi-line list is reported at its opening bracket.
    n.line = tok_.line;
    switch (tok_.kind) {
      case Tok::Number:
        n.kind = Node::Number;
        n.text = tok_.text;
        advance();
        return n;
      case Tok::String:
        n.kind = Node::String;
        n.text = tok_.text;
        advance();
        return n;
      case Tok::Asset:
        n.kind = Node::Asset;
        n.text = tok_.text;
        advance();
        return n;
      case Tok::PathRef:
        n.kind = Node::PathRef;
        n.text = tok_.text;
        advance();
        return n;
      case Tok::Ident:
        n.kind = tok_.text == "None" ? Node::None : Node::Ident;
        n.text = tok_.text;
        advance();
        return n;
      case Tok::Punct:
        if (is("(") || is("[")) {
          bool tuple = is("(");
          n.kind = tuple ? Node::Tuple : Node::List;
          const char* close = tuple ? ")" : "]";
          advance();
          // Testing for the closer after each comma allows a trailing one: "[1, 2,]" has two
          // items, and "[]" has none. If the file ends early, parse_node fails on End, so the loop
          // cannot run on.
          while (!is(close)) {
            n.items.push_back(parse_node(depth + 1));
            if (is(",")) {
              if (tok_.newline_before) fail("a ',' must stay on the line of the item before it");
              advance();
            } else if (!is(close)) {
              fail(std::string("expected ',' or '") + close + "'" + found());
            }
          }
          advance();
          return n;
        }
        // The same depth is passed on because parse_dict_node adds one for its entries; a
        // dictionary thus costs one level, like a list.
        if (is("{")) return parse_dict_node(depth);
        break;
      case Tok::End:
        break;
    }
    fail("expected a value" + found());
  }

  // Keeps each declared type next to its key and leaves the values untyped; dict_value converts
  // them later. tok_ must be on the '{', and the matching '}' is consumed.
  Node parse_dict_node(int depth) {
    Node n;
    n.kind = Node::Dict;
    n.line = tok_.line;
    expect("{");
    while (!is("}")) {
      // "type key = value" entries; "dictionary key = { }" nests
      std::string type = expect_ident();
      if (is("[")) {
        advance();
        expect("]");
        type += "[]";
      }
      std::string key;
      // Keys may be quoted or bare. A quoted key can hold spaces or be empty; dict_value refuses
      // the empty one.
      if (tok_.kind == Tok::String || tok_.kind == Tok::Ident) {
        key = tok_.text;
        advance();
      } else {
        fail("expected a dictionary key" + found());
      }
      expect_equals();
      Node v = parse_node(depth + 1);
      // The type is one identifier with an optional "[]" and contains no space, so the first space
      // marks the border even if the key has spaces of its own: "string my key" splits into
      // "string" and "my key".
      n.entries.emplace_back(type + " " + key, std::move(v));
      end_statement("}");
      if (is(",")) advance();
    }
    advance();
    return n;
  }

  [[noreturn]] void bad_value(const Node& n, const std::string& type) const {
    fail_at(n.line, "the value is not a valid " + type);
  }

  // Converts one number and appends it to out. T is the storage type, while scalar is the declared
  // type, which may be narrower; both are needed to check a value. Any mismatch ends in bad_value,
  // so nothing is appended in that case.
  template <class T>
  void push_number(const Node& n, Scalar scalar, std::vector<T>& out, const std::string& type) {
    if (n.kind == Node::Ident && scalar == Scalar::Bool &&
        (n.text == "true" || n.text == "false" || n.text == "True" || n.text == "False")) {
      out.push_back(static_cast<T>(n.text == "true" || n.text == "True"));
      return;
    }
    // Unsigned inf and nan arrive as identifiers. They are let through for floating-point storage
    // and fail for integers.
    bool special = n.kind == Node::Ident && (n.text == "inf" || n.text == "nan");
    if (n.kind != Node::Number && !(special && std::is_floating_point_v<T>)) bad_value(n, type);
    const std::string& s = n.text;
    if constexpr (std::is_floating_point_v<T>) {
      std::string_view v = s;
      // from_chars does not accept a leading '+', though the lexer does, so it is removed first.
      if (!v.empty() && v[0] == '+') v.remove_prefix(1);
      if (v == "inf") {
        out.push_back(std::numeric_limits<T>::infinity());
        return;
      }
      if (v == "-inf") {
        out.push_back(-std::numeric_limits<T>::infinity());
        return;
      }
      // The sign of a nan is dropped.
      if (v == "nan" || v == "-nan") {
        out.push_back(std::numeric_limits<T>::quiet_NaN());
        return;
      }
      double d = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), d);
      if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves d unchanged when the number is out of range, whereas strtod gives the
        // nearest usable result: "1e999" becomes infinity and "1e-999" becomes 0. Such values are
        // therefore accepted.
        d = std::strtod(std::string(v).c_str(), nullptr);
      } else if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
        bad_value(n, type);
      }
      // Passing through half precision stores the value a half can really hold, so 0.1 is kept as
      // 0.0999755859375 and not as the closer double.
      if (scalar == Scalar::Half) d = gf::half_to_float(gf::float_to_half(static_cast<float>(d)));
      out.push_back(static_cast<T>(d));
    } else {
      std::string_view v = s;
      if (!v.empty() && v[0] == '+') v.remove_prefix(1);
      T x{};
      // The direct integer parse comes first because a double cannot hold every 64-bit integer
      // exactly.
      auto r = std::from_chars(v.data(), v.data() + v.size(), x);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
        // Integers written as 1.0 are accepted when integral.
        double d = 0;
        auto rd = std::from_chars(v.data(), v.data() + v.size(), d);
        // The fallback for integers spelled as reals: for "1e3" the integer parse stops at the
        // 'e', the double parse gives 1000, which equals its floor, and 1000 is stored. "1.5"
        // differs from its floor 1 and fails.
        if (rd.ec != std::errc() || rd.ptr != v.data() + v.size() || d != std::floor(d))
          bad_value(n, type);
        x = static_cast<T>(d);
      }
      // Parsing into T does not prove that the value fits the declared type. With 64-bit storage
      // 3000000000 parses well, yet it is above INT32_MAX (2147483647) and is refused for Int.
      bool ok = true;
      if (scalar == Scalar::Bool) ok = x == 0 || x == 1;
      if (scalar == Scalar::UChar) ok = x >= 0 && static_cast<uint64_t>(x) <= 255;
      if (scalar == Scalar::Int)
        ok = static_cast<int64_t>(x) >= INT32_MIN && static_cast<int64_t>(x) <= INT32_MAX;
      // With a signed T the cast also catches negatives: -1 turns into 18446744073709551615, far
      // above UINT32_MAX.
      if (scalar == Scalar::UInt) ok = static_cast<uint64_t>(x) <= UINT32_MAX;
      if (!ok) bad_value(n, type);
      out.push_back(x);
    }
  }

  // One element of the declared type: a scalar, a tuple, or a tuple of rows for matrices.
  void push_element(const Node& n, const ValueType& t, Numbers& out, const std::string& type) {
    // The components in storage order, whatever the nesting was. Collecting them first lets
    // scalars, vectors and matrices share one conversion loop; matrix rows follow one another.
    std::vector<const Node*> comps;
    if (t.components == 1) {
      comps.push_back(&n);
    } else {
      if (n.kind != Node::Tuple) bad_value(n, type);
      bool matrix = t.name.substr(0, 6) == "matrix" || t.name == "frame4d";
      if (matrix) {
        // Matrices are square, so the row count is the root of the component count: 16 components
        // give 4 rows of 4. lround avoids losing a row to a root that comes out slightly low.
        size_t dim = static_cast<size_t>(std::lround(std::sqrt(t.components)));
        if (n.items.size() != dim) bad_value(n, type);
        for (const Node& row : n.items) {
          if (row.kind != Node::Tuple || row.items.size() != dim) bad_value(row, type);
          for (const Node& c : row.items) comps.push_back(&c);
        }
      } else {
        if (n.items.size() != static_cast<size_t>(t.components)) bad_value(n, type);
        for (const Node& c : n.items) comps.push_back(&c);
      }
    }
    for (const Node* c : comps) {
      // Appends to whichever vector out currently holds; typed_value chose it with empty_numbers
      // before the call. An array is stored flat, so three elements of 3 components give 9
      // entries.
      std::visit(
          [&](auto& vec) {
            using V = typename std::decay_t<decltype(vec)>::value_type;
            if constexpr (std::is_same_v<V, std::string>) {
              // Asset types need @...@ and the other string-stored types need quotes. A bare word
              // is refused for both.
              Node::Kind want = t.scalar == Scalar::Asset ? Node::Asset : Node::String;
              if (c->kind != want) bad_value(*c, type);
              vec.push_back(c->text);
            } else {
              push_number(*c, t.scalar, vec, type);
            }
          },
          out);
    }
  }

  // Gives a value node the declared type; type names may end in "[]".
  Value typed_value(const Node& n, const std::string& type_name) {
    // Tested before the type is looked at, so None blocks a value of any type, arrays and
    // dictionaries included.
    if (n.kind == Node::None) return Value::block();
    // The length test requires at least one character before the brackets, so "[]" alone is not
    // treated as an array.
    bool is_array = type_name.size() > 2 && type_name.compare(type_name.size() - 2, 2, "[]") == 0;
    std::string base = is_array ? type_name.substr(0, type_name.size() - 2) : type_name;
    if (base == "dictionary") {
      if (n.kind != Node::Dict) bad_value(n, type_name);
      return Value(dict_value(n));
    }
    const ValueType* t = find_value_type(base);
    // A type missing from the table is not an error here: its name and the value's rebuilt text
    // are kept together. dict_value is stricter and refuses unknown types before it gets this far.
    if (!t) return Value::opaque(type_name, node_text(n));
    TypedData d;
    d.type = t;
    d.is_array = is_array;
    d.data = empty_numbers(t->scalar);
    if (is_array) {
      if (n.kind != Node::List) bad_value(n, type_name);
      for (const Node& item : n.items) {
        // Arrays have one dimension, so a list inside a list fails here, at the line of the inner
        // list.
        if (item.kind == Node::List) bad_value(item, type_name);
        push_element(item, *t, d.data, type_name);
      }
    } else {
      if (n.kind == Node::List) bad_value(n, type_name);
      push_element(n, *t, d.data, type_name);
    }
    return Value::typed(std::move(d));
  }

  // Rebuilds source text for values of unknown type. Spacing is normalised and not preserved:
  // "(1,2)" comes back as "(1, 2)". Numbers and identifiers keep their spelling.
  std::string node_text(const Node& n) const {
    switch (n.kind) {
      case Node::String:
        return quote_string(n.text);
      case Node::Asset:
        return "@" + n.text + "@";
      case Node::PathRef:
        return "<" + n.text + ">";
      case Node::Tuple:
      case Node::List: {
        std::string out = n.kind == Node::Tuple ? "(" : "[";
        for (size_t i = 0; i < n.items.size(); ++i) out += (i ? ", " : "") + node_text(n.items[i]);
        return out + (n.kind == Node::Tuple ? ")" : "]");
      }
      case Node::Dict:
        return "{}";
      case Node::None:
        return "None";
      default:
        return n.text;
    }
  }

  Dictionary dict_value(const Node& n) {
    Dictionary d;
    for (const auto& [type_key, v] : n.entries) {
      size_t sp = type_key.find(' ');
      std::string type = type_key.substr(0, sp);
      std::string key = type_key.substr(sp + 1);
      if (key.empty()) fail_at(v.line, "dictionary keys may not be empty");
      // Any "[...]" is cut off before the lookup; without a '[' find returns npos and substr keeps
      // the whole name. "dictionary" is admitted separately because typed_value handles it without
      // the table.
      if (find_value_type(type.substr(0, type.find('['))) == nullptr && type != "dictionary")
        fail_at(v.line, "unknown value type '" + type + "' in a dictionary");
      // A repeated key overwrites the earlier value. Nested dictionaries recurse through
      // typed_value, within the depth that parse_node already enforced.
      d[key] = typed_value(v, type);
    }
    return d;
  }

  // A value with no declared type (unknown metadata): its shape decides.
  Value guessed_value(const Node& n) {
    switch (n.kind) {
      case Node::Number:
        // A '.', an exponent or an 'n' (as in "-inf" or "-nan") marks a real: "5" becomes int64,
        // while "5.0" and "1e3" become double.
        return n.text.find_first_of(".eEn") == std::string::npos ? typed_value(n, "int64")
                                                                 : typed_value(n, "double");
      case Node::String:
        return Value(n.text);
      case Node::Asset:
        return Value(AssetPath{n.text, ""});
      case Node::Dict:
        return Value(dict_value(n));
      case Node::None:
        return Value::block();
      case Node::List: {
        // With no items there is nothing to judge by, so an empty list becomes an empty token
        // vector.
        if (n.items.empty()) return Value::token_vector({});
        bool strings = true;
        for (const Node& i : n.items) strings = strings && i.kind == Node::String;
        if (strings) {
          std::vector<std::string> out;
          for (const Node& i : n.items) out.push_back(i.text);
          return Value::string_vector(out);
        }
        bool numbers = true;
        for (const Node& i : n.items) numbers = numbers && i.kind == Node::Number;
        // A list of numbers becomes double[] even when all of them are written as integers, unlike
        // a single number. A list that mixes strings and numbers falls through to the error.
        if (numbers) return typed_value(n, "double[]");
        break;
      }
      default:
        break;
    }
    fail_at(n.line, "the metadata value is not valid here");
  }

  // Returns the text of a quoted string and fails on everything else; key is used just for the
  // message.
  std::string token_of(const Node& n, const std::string& key) {
    if (n.kind != Node::String) fail_at(n.line, "'" + key + "' takes a quoted string");
    return n.text;
  }

  // Turns a <path> into an absolute one, with relative paths resolved against anchor. The text is
  // validated first, and the remaining checks run on the absolute result, so they also see what
  // the anchor contributed.
  Path path_of(const Node& n, const Path& anchor, bool allow_variants = false,
               bool allow_property = true) {
    if (n.kind != Node::PathRef) fail_at(n.line, "expected a path like </Prim>");
    if (n.text.empty()) fail_at(n.line, "empty path");
    if (!Path::is_valid_path_string(n.text))
      fail_at(n.line, "'" + n.text + "' is not a valid path");
    Path p = Path(n.text).make_absolute(anchor);
    // A ".." that is still there once the path is absolute had no parent left to remove.
    if (!p.is_absolute_path() || p.str().find("..") != std::string::npos)
      fail_at(n.line, "'" + n.text + "' reaches above the root");
    if (!allow_variants && p.contains_prim_variant_selection())
      fail_at(n.line, "variant selections are not allowed in '" + n.text + "'");
    if (!allow_property && p.is_property_path())
      fail_at(n.line, "'" + n.text + "' must be a prim path");
    // Where just prims are wanted, the root "/" is refused too. Callers that allow properties,
    // such as connections and relationship targets, may name it.
    if (p.is_absolute_root_path() && !allow_property)
      fail_at(n.line, "'" + n.text + "' must name a prim");
    return p;
  }

  // ---- metadata ----
  void parse_metadata_block(const Path& path, SpecType type, bool layer_level) {
    expect("(");
    while (!is(")")) {
      parse_metadata_item(path, type, layer_level);
      end_statement(")");
    }
    advance();
  }

  // Consumes the edit word if there is one and otherwise leaves the token alone, so it can be
  // called in front of every statement.
  Op parse_op() {
    static const std::pair<const char*, Op> ops[] = {{"add", Op::Add},
                                                     {"prepend", Op::Prepend},
                                                     {"append", Op::Append},
                                                     {"delete", Op::Delete},
                                                     {"reorder", Op::Reorder}};
    for (auto [word, op] : ops)
      if (is_ident(word)) {
        advance();
        return op;
      }
    return Op::None;
  }

  // Replaces the one list that belongs to the edit word and leaves the others as they are. A
  // "prepend" and an "append" statement therefore add up, while a second "prepend" replaces the
  // first.
  template <class T>
  static void set_list(ListOp<T>& op, Op kind, std::vector<T> items) {
    switch (kind) {
      case Op::None:
        op.is_explicit = true;
        op.explicit_items = std::move(items);
        break;
      case Op::Add:
        op.added_items = std::move(items);
        break;
      case Op::Prepend:
        op.prepended_items = std::move(items);
        break;
      case Op::Append:
        op.appended_items = std::move(items);
        break;
      case Op::Delete:
        op.deleted_items = std::move(items);
        break;
      case Op::Reorder:
        op.ordered_items = std::move(items);
        break;
    }
  }

  // Merges one list-op statement into the field, as several statements may edit one list.
  template <class T, class Make>
  void merge_list_op(const Path& path, const std::string& field, Op op, std::vector<T> items,
                     Make make) {
    ListOp<T> current;
    // The item type selects which list is read back. Without an earlier statement, current starts
    // out empty.
    if (const Value* v = layer_.get_field(path, field)) {
      if constexpr (std::is_same_v<T, std::string>)
        current = *v->string_list_op();
      else if constexpr (std::is_same_v<T, Path>)
        current = *v->path_list_op();
      else if constexpr (std::is_same_v<T, Reference>)
        current = *v->reference_list_op();
      else
        current = *v->int_list_op();
    }
    set_list(current, op, std::move(items));
    // make decides the stored kind, because string items can become either a token or a string
    // list-op and references either a payload or a reference list-op.
    layer_.set_field(path, field, make(std::move(current)));
  }

  // Gives callers one form for None, a single value and a list. The pointers refer into n, which
  // must stay alive while they are used.
  std::vector<const Node*> list_items(const Node& n, Op op, bool allow_none) {
    std::vector<const Node*> out;
    if (n.kind == Node::None) {
      if (!allow_none || op != Op::None)
        fail_at(n.line, "None is only allowed as an explicit empty list");
      return out;
    }
    if (n.kind == Node::List) {
      // "prepend x = []" would edit nothing and is refused; without an edit word the empty list is
      // meaningful, as it sets the list to empty.
      if (n.items.empty() && op != Op::None)
        fail_at(n.line, "an empty list is only allowed as an explicit list");
      for (const Node& i : n.items) out.push_back(&i);
    } else {
      out.push_back(&n);
    }
    return out;
  }

  // Reads references/payloads: "@asset@</path> (offset = 1; customData = {...})" per item.
  std::vector<Reference> parse_reference_list(Op op, bool payload, const Path& anchor) {
    std::vector<Reference> out;
    // Reads one arc from the tokens directly, because an asset followed by a path and a parameter
    // block is not a single value that parse_node could return.
    auto one = [&]() {
      Reference r;
      int line = tok_.line;
      if (tok_.kind == Tok::Asset) {
        if (tok_.text.empty()) fail("empty asset path in a reference");
        r.asset_path = tok_.text;
        advance();
        if (tok_.kind == Tok::PathRef) {
          Node pn;
          pn.kind = Node::PathRef;
          pn.text = tok_.text;
          pn.line = tok_.line;
          advance();
          // A path behind an asset names a prim in that other layer, so it is resolved from the
          // root and not from the prim that holds the reference.
          r.prim_path = path_of(pn, Path::absolute_root(), false, false);
        }
      } else if (tok_.kind == Tok::PathRef) {
        Node pn;
        pn.kind = Node::PathRef;
        pn.text = tok_.text;
        pn.line = tok_.line;
        advance();
        // Without an asset the path points into this layer and is resolved against the prim. "<>"
        // leaves prim_path at its default.
        if (!pn.text.empty()) r.prim_path = path_of(pn, anchor, false, false);
      } else {
        fail_at(line, std::string("expected a ") + (payload ? "payload" : "reference") +
                          " like @file.usda@</Prim>" + found());
      }
      if (is("(")) {
        advance();
        while (!is(")")) {
          std::string key = expect_ident();
          expect_equals();
          if (key == "prefixSubstitutions" || key == "suffixSubstitutions") {
            // The map is parsed so that its syntax is checked and its tokens are consumed; the
            // result is not stored in the reference.
            parse_string_map(key);
            end_statement(")");
            continue;
          }
          Node v = parse_node(0);
          if (key == "offset" || key == "scale") {
            double d =
                std::get<std::vector<double>>(typed_value(v, "double").typed_data()->data)[0];
            (key == "offset" ? r.layer_offset.offset : r.layer_offset.scale) = d;
          } else if (key == "customData" && !payload) {
            if (v.kind != Node::Dict) fail_at(v.line, "customData takes a dictionary");
            r.custom_data = std::make_shared<const Dictionary>(dict_value(v));
          } else if (key == "variants") {
            check_string_dict(v, key);
          } else {
            fail_at(v.line, "'" + key + "' is not allowed on a reference");
          }
          end_statement(")");
        }
        advance();
      }
      out.push_back(std::move(r));
    };
    if (is_ident("None")) {
      if (op != Op::None) fail("None is only allowed as an explicit empty list");
      advance();
      return out;
    }
    if (is("[")) {
      advance();
      if (is("]") && op != Op::None) fail("an empty list is only allowed as an explicit list");
      while (!is("]")) {
        one();
        if (is(","))
          advance();
        else if (!is("]"))
          fail("expected ',' or ']'" + found());
      }
      advance();
    } else {
      one();
    }
    return out;
  }

  // Checks shape without converting: each entry must be declared as "string", hold a quoted string
  // and have a key that is not empty.
  void check_string_dict(const Node& v, const std::string& key) {
    if (v.kind != Node::Dict) fail_at(v.line, "'" + key + "' takes a dictionary of strings");
    for (const auto& [type_key, val] : v.entries) {
      std::string type = type_key.substr(0, type_key.find(' '));
      std::string k = type_key.substr(type_key.find(' ') + 1);
      if (type != "string" || val.kind != Node::String || k.empty())
        fail_at(val.line, "'" + key + "' takes a dictionary of strings");
    }
  }

  // Substitutions are written "{ "from": "to", ... }" without types.
  Dictionary parse_string_map(const std::string& key) {
    Dictionary d;
    expect("{");
    while (!is("}")) {
      int line = tok_.line;
      if (tok_.kind != Tok::String) fail("expected a quoted key in '" + key + "'" + found());
      std::string k = tok_.text;
      if (k.empty()) fail_at(line, "empty key in '" + key + "'");
      advance();
      expect(":");
      if (tok_.kind != Tok::String) fail_at(line, "'" + key + "' takes strings");
      d[k] = Value(tok_.text);
      advance();
      if (is(","))
        advance();
      else if (!is("}"))
        fail("expected ',' or '}'" + found());
    }
    advance();
    return d;
  }

  // Compares the spelling, so 0 and 1 are accepted but 1.0 is not, although push_number would take
  // that for a bool attribute.
  bool bool_of(const Node& n, const std::string& key) {
    if (n.kind == Node::Ident &&
        (n.text == "true" || n.text == "false" || n.text == "True" || n.text == "False"))
      return n.text == "true" || n.text == "True";
    if (n.kind == Node::Number && (n.text == "0" || n.text == "1")) return n.text == "1";
    fail_at(n.line, "'" + key + "' takes true or false");
  }

  // Branches on the key in two stages. Keys with a syntax of their own read tokens directly and
  // return early; from parse_node on, the value is a finished tree. The order matters, since
  // parse_node cannot read an asset followed by a path, or bare "from": "to" pairs.
  void parse_metadata_item(const Path& path, SpecType type, bool layer_level) {
    if (tok_.kind == Tok::String) {  // a bare string is the documentation
      layer_.set_field(path, layer_level ? "documentation" : "documentation", Value(tok_.text));
      advance();
      return;
    }
    Op op = parse_op();
    // keys are checked by the branches below
    std::string key = expect_ident();
    if (key == "symmetryFunction") {  // may be left empty
      // Uses expect and not expect_equals because the value may be missing. An identifier on the
      // next line then belongs to the next statement, which is why newline_before is tested below.
      expect("=");
      std::string v;
      if (tok_.kind == Tok::Ident && !tok_.newline_before) {
        v = tok_.text;
        advance();
      }
      layer_.set_field(path, key, Value::token(v));
      return;
    }
    expect_equals();
    if (key == "prefixSubstitutions" || key == "suffixSubstitutions") {
      layer_.set_field(path, key, Value(parse_string_map(key)));
      return;
    }
    bool is_prim = type == SpecType::Prim;
    bool is_prop = type == SpecType::Attribute || type == SpecType::Relationship;
    if (layer_level && key == "subLayers") {
      parse_sublayers();
      return;
    }
    // Both the singular and the plural spelling are accepted. Variants pass SpecType::Prim for
    // their metadata, so they can carry these arcs too.
    if (is_prim &&
        (key == "references" || key == "payload" || key == "payloads" || key == "reference")) {
      bool payload = key.substr(0, 7) == "payload";
      auto items = parse_reference_list(op, payload, path);
      std::string field = payload ? "payload" : "references";
      merge_list_op<Reference>(path, field, op, std::move(items), [&](ListOp<Reference> l) {
        return payload ? Value::payload_list_op(l) : Value::reference_list_op(l);
      });
      return;
    }
    if ((is_prim || layer_level) && key == "relocates") {
      parse_relocates(path);
      return;
    }
    if ((is_prim || is_prop) && (key == "permission" || key == "symmetryFunction")) {
      if (tok_.kind != Tok::Ident && key == "permission")
        fail("'permission' takes public or private" + found());
      if (key == "permission" && tok_.text != "public" && tok_.text != "private")
        fail("'permission' takes public or private" + found());
      std::string v;
      if (tok_.kind == Tok::Ident && !tok_.newline_before) {
        v = tok_.text;
        advance();
      }
      layer_.set_field(path, key, Value::token(v));
      return;
    }
    if (is_prop && key == "displayUnit") {
      // Saved before expect_ident moves on, so the error names the unit's own line.
      int unit_line = tok_.line;
      std::string unit = expect_ident();
      if (!rules::is_display_unit(unit)) fail_at(unit_line, "'" + unit + "' is not a display unit");
      layer_.set_field(path, key, Value::token(unit));
      return;
    }
    Node v = parse_node(0);
    // Keys with their own list handling below. Any other key that carries an edit word, or has
    // "ListOp" in its name, is stored as a generic list-op.
    static const std::set<std::string> known = {"apiSchemas", "inherits", "specializes",
                                                "variantSets", "clipSets"};
    if (!known.count(key) && (op != Op::None || key.find("ListOp") != std::string::npos)) {
      merge_generic_list_op(path, key, op, v);
      return;
    }
    if (is_prim && key == "apiSchemas") {
      std::vector<std::string> items;
      for (const Node* i : list_items(v, op, true)) items.push_back(token_of(*i, key));
      merge_list_op<std::string>(path, key, op, std::move(items),
                                 [](ListOp<std::string> l) { return Value::token_list_op(l); });
    } else if (is_prim && (key == "variantSets" || key == "clipSets")) {
      std::vector<std::string> items;
      for (const Node* i : list_items(v, op, true)) {
        std::string s = token_of(*i, key);
        if (!Path::is_valid_identifier(s))
          fail_at(i->line, "'" + s + "' is not a valid variant set name");
        items.push_back(s);
      }
      // The keyword and the stored field differ: "variantSets" is kept as variantSetNames, just as
      // "inherits" is kept as inheritPaths.
      std::string field = key == "variantSets" ? "variantSetNames" : key;
      merge_list_op<std::string>(path, field, op, std::move(items),
                                 [](ListOp<std::string> l) { return Value::string_list_op(l); });
    } else if (is_prim && (key == "inherits" || key == "specializes")) {
      std::vector<Path> items;
      for (const Node* i : list_items(v, op, true))
        items.push_back(path_of(*i, path, false, false));
      std::string field = key == "inherits" ? "inheritPaths" : "specializes";
      merge_list_op<Path>(path, field, op, std::move(items),
                          [](ListOp<Path> l) { return Value::path_list_op(l); });
    } else if (is_prim && key == "variants") {
      if (v.kind != Node::Dict) fail_at(v.line, "'variants' takes a dictionary of strings");
      VariantSelectionMap m;
      for (const auto& [type_key, val] : v.entries) {
        std::string t = type_key.substr(0, type_key.find(' '));
        std::string k = type_key.substr(type_key.find(' ') + 1);
        if (t != "string" || val.kind != Node::String)
          fail_at(val.line, "variant selections must be strings");
        if (!rules::is_valid_variant_name(val.text))
          fail_at(val.line, "'" + val.text + "' is not a valid variant name");
        // Selecting the same set twice keeps the last selection.
        m[k] = val.text;
      }
      layer_.set_field(path, "variantSelection", Value::variant_selections(m));
    } else {
      layer_.set_field(path, field_name(key), metadata_value(v, key, type, layer_level));
    }
  }

  // List edits of metadata the library does not know: numbers make an int64 list-op, strings
  // a token list-op.
  void merge_generic_list_op(const Path& path, const std::string& key, Op op, const Node& v) {
    auto items = list_items(v, op, true);
    bool numbers = !items.empty() && items.front()->kind == Node::Number;
    const Value* existing = layer_.get_field(path, key);
    // A field that already holds an integer list-op stays one, so a later statement cannot change
    // its kind. For a new field the first item decides, and a key that begins with "int" or
    // contains "Int" forces integers, which also settles empty lists.
    if ((existing && existing->int_list_op()) || (!existing && numbers) || key.find("int") == 0 ||
        key.find("Int") != std::string::npos) {
      std::vector<int64_t> ints;
      for (const Node* i : items) {  // written reals are truncated, as other readers do
        Value n = typed_value(*i, "double");
        // The cast cuts towards zero: 1.7 becomes 1 and -1.7 becomes -1.
        ints.push_back(
            static_cast<int64_t>(std::get<std::vector<double>>(n.typed_data()->data)[0]));
      }
      merge_list_op<int64_t>(path, key, op, std::move(ints), [](ListOp<int64_t> l) {
        return Value::int_list_op(Value::Kind::Int64ListOp, l);
      });
      return;
    }
    std::vector<std::string> strings;
    for (const Node* i : items) strings.push_back(token_of(*i, key));
    merge_list_op<std::string>(path, key, op, std::move(strings),
                               [](ListOp<std::string> l) { return Value::token_list_op(l); });
  }

  static std::string field_name(const std::string& key) {
    return key == "doc" ? "documentation" : key;
  }

  // Checks first whether the key may stand at this place, then gives the value the kind from the
  // rule table. A key without a rule gets its type from the shape of the value.
  Value metadata_value(const Node& v, const std::string& key, SpecType type, bool layer_level) {
    std::string misplaced =
        rules::placement_error(key, layer_level ? rules::kLayer : rules::place_of(type));
    if (!misplaced.empty()) fail_at(v.line, misplaced);
    const rules::Rule* rule = rules::metadata_rule(key);
    if (!rule) return guessed_value(v);
    switch (rule->kind) {
      case rules::Kind::Bool:
        return Value(bool_of(v, key));
      case rules::Kind::String:
        if (v.kind != Node::String) fail_at(v.line, "'" + key + "' takes a quoted string");
        return Value(v.text);
      case rules::Kind::Token:
        return Value::token(token_of(v, key));
      case rules::Kind::Double:
        return typed_value(v, "double");
      case rules::Kind::Int:
        return typed_value(v, "int");
      case rules::Kind::Dictionary:
        if (v.kind != Node::Dict) fail_at(v.line, "'" + key + "' takes a dictionary");
        if (key == "prefixSubstitutions" || key == "suffixSubstitutions") check_string_dict(v, key);
        return Value(dict_value(v));
      case rules::Kind::Asset:
        if (v.kind != Node::Asset) fail_at(v.line, "'" + key + "' takes an asset path");
        return Value(AssetPath{v.text, ""});
      case rules::Kind::TokenArray:
        break;
    }
    return typed_value(v, "token[]");
  }

  // Fills two parallel lists: entry i of the offsets belongs to entry i of the paths. For
  // "[@a.usda@, @b.usda@ (offset = 10)]" the first offset is the default and the second has offset
  // 10.
  void parse_sublayers() {
    std::vector<std::string> paths;
    std::vector<LayerOffset> offsets;
    expect("[");
    while (!is("]")) {
      if (tok_.kind != Tok::Asset) fail("expected a sublayer like @file.usda@" + found());
      if (tok_.text.empty()) fail("empty sublayer asset path");
      paths.push_back(tok_.text);
      advance();
      LayerOffset off;
      if (is("(")) {
        advance();
        while (!is(")")) {
          std::string key = expect_ident();
          expect_equals();
          Node v = parse_node(0);
          double d = std::get<std::vector<double>>(typed_value(v, "double").typed_data()->data)[0];
          if (key == "offset")
            off.offset = d;
          else if (key == "scale")
            off.scale = d;
          else
            fail_at(v.line, "'" + key + "' is not allowed on a sublayer");
          end_statement(")");
        }
        advance();
      }
      // Pushed for sublayers without parentheses as well; skipping those would shift the later
      // offsets onto the wrong paths.
      offsets.push_back(off);
      if (is(","))
        advance();
      else if (!is("]"))
        fail("expected ',' or ']'" + found());
    }
    advance();
    layer_.set_field(Path::absolute_root(), "subLayers", Value::string_vector(paths));
    layer_.set_field(Path::absolute_root(), "subLayerOffsets", Value::layer_offsets(offsets));
  }

  void parse_relocates(const Path& anchor) {
    if (!is("{")) fail("'relocates' takes { <source> : <target> }" + found());
    advance();
    Relocates r;
    while (!is("}")) {
      Node a = parse_node(0);
      expect(":");
      Node b = parse_node(0);
      Path pa = path_of(a, anchor, false, false);
      // An empty target "<>" is stored as an empty path, while an empty source is refused by
      // path_of.
      Path pb =
          b.kind == Node::PathRef && b.text.empty() ? Path() : path_of(b, anchor, false, false);
      // Pairs are kept in the order written, and duplicates are not merged.
      r.emplace_back(pa, pb);
      if (is(","))
        advance();
      else if (!is("}"))
        fail("expected ',' or '}'" + found());
    }
    advance();
    layer_.set_field(anchor, "relocates", Value::relocates(r));
  }

  // ---- prims ----
  void parse_prim(const Path& parent, int depth) {
    if (depth > kMaxPrimDepth)
      fail("prims are nested deeper than " + std::to_string(kMaxPrimDepth) + " levels");
    Specifier spec;
    if (is_ident("def"))
      spec = Specifier::Def;
    else if (is_ident("over"))
      spec = Specifier::Over;
    else if (is_ident("class"))
      spec = Specifier::Class;
    else
      fail("expected 'def', 'over' or 'class'" + found());
    advance();
    if (tok_.newline_before) fail("the prim's name must be on the line of its specifier");
    // The type is optional: in 'def "A"' the string follows at once and no typeName field is
    // written.
    std::string type_name;
    if (tok_.kind == Tok::Ident) {
      type_name = tok_.text;
      advance();
      // The part before the first ':' must be an identifier, and "::" is refused. "A:B" passes
      // this test, while "A::B", which the lexer also returns as one token, does not.
      if (!Path::is_valid_identifier(type_name.substr(0, type_name.find(':'))) ||
          type_name.find("::") != std::string::npos)
        fail("'" + type_name + "' is not a valid prim type name");
    }
    int line = tok_.line;
    if (tok_.newline_before) fail("the prim's name must be on the line of its type");
    std::string name = expect_string();
    if (!Path::is_valid_identifier(name)) fail_at(line, "'" + name + "' is not a valid prim name");
    Path path = parent.append_child(name);
    // Has to run before create_spec, while a spec at this path can still only come from an earlier
    // prim of the same name.
    if (layer_.has_spec(path)) fail_at(line, "the prim " + path.str() + " is defined twice");
    // The fields are written through s right away; it is not used again once the metadata and the
    // body start adding to the layer.
    Spec& s = layer_.create_spec(path, SpecType::Prim);
    s.fields["specifier"] = Value::token(specifier_token(spec));
    if (!type_name.empty()) s.fields["typeName"] = Value::token(type_name);
    if (is("(")) parse_metadata_block(path, SpecType::Prim, false);
    expect("{");
    parse_prim_body(path, depth);
    expect("}");
    // Nested prims get the stricter check from parse_prim_body, so just root prims are checked
    // here.
    if (depth == 0) end_statement("");
  }

  // Shared by prims and variants. It starts behind the '{' and stops on the '}', which the caller
  // consumes.
  void parse_prim_body(const Path& path, int depth) {
    while (!is("}")) {
      if (tok_.kind == Tok::End) fail("expected '}' to close " + path.str());
      if (is_ident("def") || is_ident("over") || is_ident("class")) {
        parse_prim(path, depth + 1);
        // Even the last child needs a line break or ';' behind it, so 'def "A" { def "B" {} }' on
        // one line is an error, while a ';' after the inner braces makes it valid.
        end_body_statement();
        continue;
      }
      if (is_ident("variantSet")) {
        parse_variant_set(path, depth);
        end_body_statement();
        continue;
      }
      Op op = parse_op();
      // Just these two words make a reorder of names. Any other "reorder" statement, such as one
      // on a rel, goes on to parse_property with its op.
      if (op == Op::Reorder && (is_ident("nameChildren") || is_ident("properties"))) {
        std::string what = expect_ident();
        expect_equals();
        auto names = name_list();
        layer_.set_field(path, what == "nameChildren" ? "primOrder" : "propertyOrder",
                         Value::token_vector(names));
        end_body_statement();
        continue;
      }
      parse_property(path, op);
      end_body_statement();
    }
  }

  void parse_variant_set(const Path& prim, int depth) {
    advance();
    int line = tok_.line;
    std::string set = expect_string();
    if (!Path::is_valid_identifier(set))
      fail_at(line, "'" + set + "' is not a valid variant set name");
    expect_equals();
    expect("{");
    // The set itself is addressed by a selection with an empty variant name; each variant below
    // gets the same path form with its name filled in.
    Path set_path = prim.append_variant_selection(set, "");
    layer_.create_spec(set_path, SpecType::VariantSet);
    while (!is("}")) {
      int vline = tok_.line;
      std::string variant = expect_string();
      if (!rules::is_valid_variant_name(variant) || variant.empty())
        fail_at(vline, "'" + variant + "' is not a valid variant name");
      Path vpath = prim.append_variant_selection(set, variant);
      layer_.create_spec(vpath, SpecType::Variant);
      // Read as prim metadata, so a variant accepts the same keys as a prim, although its spec has
      // the type Variant.
      if (is("(")) parse_metadata_block(vpath, SpecType::Prim, false);
      expect("{");
      parse_prim_body(vpath, depth + 1);
      expect("}");
      // Unlike statements in a prim body, the last variant may be followed directly by the '}' of
      // the set.
      end_statement("}");
    }
    advance();
  }

  void check_property_name(const std::string& name, int line) {
    if (!Path::is_valid_namespaced_identifier(name))
      fail_at(line, "'" + name + "' is not a valid property name");
  }

  // Reads qualifiers, type, name and an optional suffix, and then the value form that the suffix
  // calls for. The attribute is declared before the suffix is looked at, so a lone ".connect" or
  // ".timeSamples" line is enough to create it.
  void parse_property(const Path& prim, Op op) {
    bool custom = false, uniform = false;
    // Qualifiers may come in any order and may repeat. "varying" is the default and sets no flag;
    // "config" is treated like "uniform".
    while (true) {
      if (is_ident("custom"))
        custom = true;
      else if (is_ident("uniform") || is_ident("config"))
        uniform = true;
      else if (!is_ident("varying"))
        break;
      advance();
    }
    if (is_ident("rel")) {
      advance();
      parse_relationship(prim, op, custom, uniform);
      return;
    }
    int line = tok_.line;
    if (tok_.kind != Tok::Ident) fail("expected a property" + found());
    std::string type = tok_.text;
    advance();
    if (is("[")) {
      // The lexer returns '[' and ']' as separate tokens, so the array suffix is put together
      // here.
      advance();
      expect("]");
      type += "[]";
    }
    if (tok_.newline_before) fail("the property's name must be on the line of its type");
    line = tok_.line;
    std::string name = expect_ident();
    check_property_name(name, line);
    Path attr = prim.append_property(name);
    std::string suffix;
    if (is(".")) {
      advance();
      suffix = expect_ident();
    }
    declare_attribute(attr, type, custom, uniform, line);
    if (suffix == "connect") {
      expect_equals();
      Node v = parse_node(0);
      std::vector<Path> targets;
      for (const Node* i : list_items(v, op, true)) {
        // Relative connection paths start from the prim that owns the attribute, not from the
        // attribute itself.
        Path p = path_of(*i, prim, false, true);
        targets.push_back(p);
      }
      merge_list_op<Path>(attr, "connectionPaths", op, std::move(targets),
                          [](ListOp<Path> l) { return Value::path_list_op(l); });
      return;
    }
    // ".connect" has already returned, so an edit word that is still pending stands in front of a
    // plain value or samples, where it has no meaning.
    if (op != Op::None) fail_at(line, "only connections and relationships can be list-edited");
    if (suffix == "timeSamples") {
      expect_equals();
      TimeSamples samples;
      // Each sample gets the declared type, so a None sample becomes a block at that time. If a
      // time occurs twice, the later sample wins.
      for (auto& [t, v] : parse_samples()) samples[t] = typed_value(v, type);
      layer_.set_field(attr, "timeSamples", Value::time_samples(std::move(samples)));
      return;
    }
    if (suffix == "mapper") {  // legacy connection mappers: read and not kept
      expect("[");
      parse_node(0);
      expect("]");
      expect_equals();
      expect_ident();
      if (is("{")) parse_dict_node(0);
      return;
    }
    if (!suffix.empty()) fail_at(line, "unknown attribute field '." + suffix + "'");
    std::string base = type.substr(0, type.find('['));
    if (is("=")) {
      expect_equals();
      Node v = parse_node(0);
      // Refused for these two types whatever the value is, None included; declaring the attribute
      // without '=' is fine.
      if (base == "opaque" || base == "group")
        fail_at(v.line, "opaque attributes cannot have values");
      layer_.set_field(attr, "default", typed_value(v, type));
    }
    if (is("(")) {
      // A parenthesis on its own line is not attached to the property above it.
      if (tok_.newline_before) fail("property metadata must start on the property's line");
      parse_metadata_block(attr, SpecType::Attribute, false);
    }
  }

  void declare_attribute(const Path& attr, const std::string& type, bool custom, bool uniform,
                         int line) {
    // An attribute may be named several times, for instance once for its default and once for its
    // samples, as long as type and variability agree. "custom" is recorded by the first
    // declaration and ignored on later ones.
    if (const Spec* s = layer_.get_spec(attr)) {
      if (s->type != SpecType::Attribute) fail_at(line, attr.str() + " is already a relationship");
      const Value* t = s->field("typeName");
      // Both sides are table names, so an old spelling and its current one count as the same type.
      if (t && t->get<std::string>() != type_name_for(type))
        fail_at(line, "the type of " + attr.str() + " changes from " + *t->get<std::string>() +
                          " to " + type);
      // A missing field means varying, since creation stores this field just for uniform
      // attributes.
      const Value* var = s->field("variability");
      bool was_uniform = var && var->get<std::string>() == std::string("uniform");
      if (was_uniform != uniform) fail_at(line, "the variability of " + attr.str() + " changes");
      return;
    }
    Spec& s = layer_.create_spec(attr, SpecType::Attribute);
    s.fields["typeName"] = Value::token(type_name_for(type));
    if (custom) s.fields["custom"] = Value(true);
    if (uniform) s.fields["variability"] = Value::token("uniform");
  }

  // Old type names are kept under today's names.
  static std::string type_name_for(const std::string& type) {
    bool array = type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0;
    std::string base = array ? type.substr(0, type.size() - 2) : type;
    const ValueType* t = find_value_type(base);
    // A name the table does not know is kept as written, so attributes of unknown types still get
    // a typeName.
    return (t ? std::string(t->name) : base) + (array ? "[]" : "");
  }

  // Returns the values untyped, in file order. The attribute branch gives them a type afterwards,
  // while the relationship branch, which has none to give, simply drops them.
  std::vector<std::pair<double, Node>> parse_samples() {
    expect("{");
    std::vector<std::pair<double, Node>> out;
    while (!is("}")) {
      Node time = parse_node(0);
      if (time.kind != Node::Number) fail_at(time.line, "time samples are keyed by numbers");
      double t = std::get<std::vector<double>>(typed_value(time, "double").typed_data()->data)[0];
      expect(":");
      out.emplace_back(t, parse_node(0));
      if (is(","))
        advance();
      else if (!is("}"))
        fail("expected ',' or '}'" + found());
    }
    advance();
    return out;
  }

  void parse_relationship(const Path& prim, Op op, bool custom, bool uniform) {
    if (tok_.newline_before) fail("the relationship's name must be on the line of 'rel'");
    int line = tok_.line;
    std::string name = expect_ident();
    check_property_name(name, line);
    Path rel = prim.append_property(name);
    std::string suffix;
    if (is(".")) {
      advance();
      suffix = expect_ident();
    }
    // Later statements reuse the existing spec; "custom" and "uniform" are stored when it is
    // created and not compared again.
    if (const Spec* s = layer_.get_spec(rel)) {
      if (s->type != SpecType::Relationship) fail_at(line, rel.str() + " is already an attribute");
    } else {
      Spec& created = layer_.create_spec(rel, SpecType::Relationship);
      if (custom) created.fields["custom"] = Value(true);
      if (uniform) created.fields["variability"] = Value::token("uniform");
    }
    if (suffix == "timeSamples") {  // legacy relationship samples: read and not kept
      expect_equals();
      parse_samples();
      return;
    }
    if (suffix == "default") {
      expect_equals();
      parse_node(0);
      return;
    }
    if (!suffix.empty()) fail_at(line, "unknown relationship field '." + suffix + "'");
    if (is("=")) {
      expect_equals();
      Node v = parse_node(0);
      std::vector<Path> targets;
      for (const Node* i : list_items(v, op, true)) {
        Path p = path_of(*i, prim, false, true);
        // Compared after both paths were made absolute, so inside /P the targets <a> and </P/a>
        // count as the same. The check covers one statement, not the whole merged list.
        if (std::find(targets.begin(), targets.end(), p) != targets.end())
          fail_at(i->line, "the target " + p.str() + " is listed twice");
        targets.push_back(p);
      }
      merge_list_op<Path>(rel, "targetPaths", op, std::move(targets),
                          [](ListOp<Path> l) { return Value::path_list_op(l); });
    } else if (op != Op::None) {
      // 'rel x' alone is a valid declaration, but with an edit word there must be something to
      // edit.
      fail("expected '=' and targets" + found());
    }
    if (is("(")) {
      if (tok_.newline_before) fail("property metadata must start on the property's line");
      parse_metadata_block(rel, SpecType::Relationship, false);
    }
  }

  Layer& layer_;
  Lexer lex_;
  // The single token of lookahead: the next one not yet consumed. Each helper leaves it on the
  // first token after what it has read.
  Token tok_;
};

}  // namespace

// Fills layer from the text and throws MalformedLayer on a syntax error; the layer then keeps what
// was read up to that point. text and name are referenced, not copied, during the parse.
void read_usda(Layer& layer, std::string_view text, const std::string& name) {
  if (text.find('\0') != std::string_view::npos) {
    throw MalformedLayer("syntax error at line 1 of " + name + ": the file holds binary data");
  }
  Parser parser(layer, text, name);
  parser.parse_layer(text);
}

}  // namespace usd
