import { describe, expect, it } from "vitest";
import { renderChangelog } from "../../src/main/lib/changelog";

describe("renderChangelog", () => {
  it("renders headings, list items, paragraphs and drops blank lines", () => {
    const html = renderChangelog("# Changelog\n\n## 1.2.0\n### Added\n- Pill colours\nSome text\n   \n");
    expect(html).toBe(
      ["<h1>Changelog</h1>", "<h2>1.2.0</h2>", '<h3 class="changelog-h3">Added</h3>', "<li>Pill colours</li>", '<p class="changelog-p">Some text</p>'].join("\n"),
    );
  });

  it("hides an Unreleased section up to the next released heading, but keeps a bracketed one", () => {
    const html = renderChangelog("## Unreleased\n- hidden\n## unreleased \n- hidden too\n## [Unreleased]\n- shown\n## 1.0.0\n- one");
    expect(html).not.toContain("hidden");
    expect(html).toContain("<h2>[Unreleased]</h2>");
    expect(html).toContain("<li>shown</li>");
    expect(html).toContain("<li>one</li>");
  });

  it("mutes exactly seven-digit lower-case hashes in parentheses", () => {
    expect(renderChangelog("- Fix (abc1234) and (abcd12345) and (ABC1234)")).toBe(
      '<li>Fix <span class="changelog-hash">(abc1234)</span> and (abcd12345) and (ABC1234)</li>',
    );
  });

  it("escapes fetched text so it never becomes markup", () => {
    const html = renderChangelog('## <img src=x onerror="alert(1)">\n- <script>x</script> & \'q\'\nA <b>tag</b>');
    expect(html).not.toMatch(/<(img|script|b)\b/);
    expect(html).toContain("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;");
    expect(html).toContain("&lt;script&gt;x&lt;/script&gt; &amp; &#39;q&#39;");
    expect(html).toContain("A &lt;b&gt;tag&lt;/b&gt;");
  });

  it("handles CRLF files and an empty file", () => {
    expect(renderChangelog("## 1.0\r\n- a\r\n")).toBe("<h2>1.0</h2>\n<li>a</li>");
    expect(renderChangelog("")).toBe("");
  });
});
