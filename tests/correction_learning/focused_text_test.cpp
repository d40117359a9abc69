// The focused-field reading rules over a small in-memory accessibility tree:
// read windows of long texts, placeholders, password fields and the
// descendant search.
#include <gtest/gtest.h>

#include <map>

#include "correction_learning/platform/focused_text.h"

namespace murmex {
namespace {

// One element of the fake tree. A text of nullopt means the element offers no text at all, while
// an empty string means it offers one with nothing in it; the reading rules meet both.
struct Element {
  std::string id{};
  bool password = false;
  std::optional<std::string> text{};  // Text interface contents
  std::optional<int64_t> caret{};
  std::optional<std::string> selection{};
  std::optional<std::string> placeholder{};
  std::vector<std::string> children{};
};

// Elements by id; nodes hand out handles into it and record every text read.
struct Tree {
  // Keyed by id. Child lists hold ids rather than pointers, which lets a test build cycles and
  // name the same child twice.
  std::map<std::string, Element> elements;
  std::vector<std::string> text_reads;
  std::vector<std::pair<int32_t, int32_t>> ranges;
  // An element with an id already present replaces the old one. The key is read before the move
  // takes place, because std::move is just a cast and the contents go over in the assignment.
  void add(Element e) { elements[e.id] = std::move(e); }
};

// A light handle made of a tree reference and an id, so the Tree must outlive its nodes. The
// element is looked up on each call, which lets a test change the tree and read again through the
// same node.
class Node : public AccessibleNode {
 public:
  Node(Tree& t, std::string id) : tree_(t), id_(std::move(id)) {}
  // Two handles to one element return the same identity, which is what a search can use to
  // recognise an element it has already visited.
  std::string identity() const override { return id_; }
  bool is_password_field() override { return el().password; }
  std::optional<int64_t> character_count() override {
    if (!el().text) return std::nullopt;
    // This is a count of bytes. It equals the count of characters here because the texts in these
    // tests are plain ASCII.
    return int64_t(el().text->size());
  }
  std::optional<int64_t> caret_offset() override { return el().caret; }
  std::optional<std::string> text_range(int32_t start, int32_t end) override {
    tree_.text_reads.push_back(id_);
    tree_.ranges.emplace_back(start, end);
    // end is exclusive, while substr takes a length. The element must have a text, so callers
    // first need a value from character_count().
    return el().text->substr(size_t(start), size_t(end - start));
  }
  std::optional<std::string> selected_text() override { return el().selection; }
  std::optional<std::string> placeholder() override { return el().placeholder; }
  // Stops adding at the limit, and gives the caller ownership of newly made handles.
  std::vector<std::unique_ptr<AccessibleNode>> children(size_t limit) override {
    std::vector<std::unique_ptr<AccessibleNode>> out;
    for (const auto& c : el().children)
      if (out.size() < limit) out.push_back(std::make_unique<Node>(tree_, c));
    return out;
  }

 private:
  // at() throws for an unknown id, so a child that is looked into must have been added to the
  // tree.
  Element& el() { return tree_.elements.at(id_); }
  Tree& tree_;
  std::string id_;
};

TEST(BoundedTextRange, LimitsReadsAroundTheCaret) {
  struct Case {
    int32_t total;
    std::optional<int32_t> caret;
    std::optional<TextRange> want;
  };
  // The window is 50,000 long with half of it before the caret: caret 60,000 gives 35,000 to
  // 85,000. Near an edge it slides instead of shrinking, so caret 100,000 of 120,000 gives 70,000
  // to 120,000. Without a caret the end of the text is taken, and a caret out of range is moved to
  // the nearer end. The last row would overflow 32 bits if half a window were simply added to the
  // caret.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt},
      {-5, 3, std::nullopt},
      {1, std::nullopt, TextRange{0, 1}},
      {50'000, 10, TextRange{0, 50'000}},
      {120'000, 100'000, TextRange{70'000, 120'000}},
      {120'000, 10'000, TextRange{0, 50'000}},
      {120'000, std::nullopt, TextRange{70'000, 120'000}},
      {120'000, 60'000, TextRange{35'000, 85'000}},
      {120'000, 999'999, TextRange{70'000, 120'000}},
      {120'000, -7, TextRange{0, 50'000}},
      {INT32_MAX, INT32_MAX - 1, TextRange{INT32_MAX - 50'000, INT32_MAX}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bounded_text_range(c.total, c.caret), c.want) << c.total << " caret " << c.caret.value_or(-1);
}

TEST(FocusedTextReading, ReadsTheFocusedFieldAroundItsCaret) {
  Tree t;
  std::string long_text(60'000, 'a');
  // Marks the last ten characters, so the result shows that the window reaches the end of the
  // text.
  long_text.replace(59'990, 10, "0123456789");
  t.add({.id = "field", .text = long_text, .caret = 59'000});
  Node field(t, "field");
  auto text = read_text_of_focused_element(field);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 50'000u);
  EXPECT_TRUE(text->ends_with("0123456789"));
  // Caret 59,000 less 25,000 would start at 34,000 and run past the end, so the window slides back
  // to 10,000. The field is read once, with just that range.
  EXPECT_EQ(t.ranges, (std::vector<std::pair<int32_t, int32_t>>{{10'000, 60'000}}));
}

TEST(FocusedTextReading, PasswordFieldsAreNeverRead) {
  Tree t;
  // Text, selection and a child are all present, so each way of getting at content has something
  // to return if the password check came too late.
  t.add({.id = "pw", .password = true, .text = "hunter2", .selection = "hunter2", .children = {"inner"}});
  t.add({.id = "inner", .text = "label"});
  t.add({.id = "form", .children = {"pw", "note"}});
  t.add({.id = "note", .text = "Type your password"});
  Node pw(t, "pw");
  // The refusal covers what lies below as well: the child "inner" has a readable label, and still
  // nothing is returned.
  EXPECT_FALSE(read_text_of_focused_element(pw).has_value());
  // Found during the descendant search: skipped, the next one is read.
  Node form(t, "form");
  EXPECT_EQ(read_text_of_focused_element(form), "Type your password");
  // The result alone would not show a read whose text was thrown away, so the recorded reads are
  // checked too.
  for (const auto& id : t.text_reads) EXPECT_NE(id, "pw");
}

TEST(FocusedTextReading, PlaceholderOnlyFieldSearchesItsDescendants) {
  Tree t;
  // After trimming, the text equals the placeholder, so the field counts as empty and the search
  // goes on to box, past the blank child, to "teh query".
  t.add({.id = "search", .text = " Search ", .placeholder = "Search", .children = {"box"}});
  t.add({.id = "box", .children = {"empty", "value"}});
  t.add({.id = "empty", .text = "   "});
  t.add({.id = "value", .text = "teh query"});
  Node search(t, "search");
  EXPECT_EQ(read_text_of_focused_element(search), "teh query");

  // Real text that merely differs from the placeholder is kept.
  t.elements["search"].text = "Search results";
  EXPECT_EQ(read_text_of_focused_element(search), "Search results");
  // Without a text of its own the selection stands in.
  t.elements["search"].text = "";
  t.elements["search"].selection = "picked words";
  // The descendant with a text is still there, so this also fixes the order: own text, then
  // selection, then descendants.
  EXPECT_EQ(read_text_of_focused_element(search), "picked words");
}

TEST(FocusedTextReading, DescendantSearchIsBoundedAndSkipsRevisits) {
  Tree t;
  // A cycle back to the root and a wide fan-out of empty elements before the text.
  Element root{.id = "root"};
  // Each of the 200 elements has no text and points back to the root, so the search meets the
  // cycle again and again while it works through them.
  for (int i = 0; i < 200; ++i) {
    root.children.push_back("e" + std::to_string(i));
    t.add({.id = "e" + std::to_string(i), .children = {"root"}});
  }
  root.children.push_back("deep");
  t.add({.id = "deep", .text = "never reached"});
  // Added after its child list is complete, because add() stores a copy and would miss ids pushed
  // later.
  t.add(root);
  Node focused(t, "root");
  EXPECT_FALSE(read_text_of_focused_element(focused).has_value()) << "128 visits at most";

  Tree small;
  // "a" is listed twice and leads back to the root; neither may keep the search from reaching "b".
  small.add({.id = "root", .children = {"a", "a", "b"}});
  small.add({.id = "a", .children = {"root"}});
  small.add({.id = "b", .text = "found it"});
  Node r(small, "root");
  EXPECT_EQ(read_text_of_focused_element(r), "found it");
}

}  // namespace
}  // namespace murmex
