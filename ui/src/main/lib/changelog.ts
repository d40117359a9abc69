// Turns the fetched CHANGELOG.md into a small, safe piece of HTML.

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

const isUnreleased = (title: string) => title.trim().toLowerCase() === "unreleased";

export function renderChangelog(markdown: string): string {
  const out: string[] = [];
  let skipping = false;
  for (const rawLine of markdown.split("\n")) {
    const line = rawLine.replace(/\r$/, "");
    if (line.startsWith("## ")) {
      const title = line.slice(3);
      skipping = isUnreleased(title);
      if (skipping) continue;
      out.push(`<h2>${escapeHtml(title)}</h2>`);
      continue;
    }
    if (skipping) continue;
    if (line.startsWith("### ")) {
      out.push(`<h3 class="changelog-h3">${escapeHtml(line.slice(4))}</h3>`);
    } else if (line.startsWith("# ")) {
      out.push(`<h1>${escapeHtml(line.slice(2))}</h1>`);
    } else if (line.startsWith("- ")) {
      const body = escapeHtml(line.slice(2)).replace(/\(([0-9a-f]{7})\)/g, '<span class="changelog-hash">($1)</span>');
      out.push(`<li>${body}</li>`);
    } else if (line.trim() === "") {
      continue;
    } else {
      out.push(`<p class="changelog-p">${escapeHtml(line)}</p>`);
    }
  }
  return out.join("\n");
}
