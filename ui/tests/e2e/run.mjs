// End-to-end tests: the built pages in Chromium, served from 127.0.0.1, with the
// backend replaced by the mock bridge fed from the JSON files in mocks/.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual } from "node:util";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "../..");
const DIST = path.join(ROOT, "dist");
const OUT = path.join(ROOT, "test-results");
const CHROMIUM = process.env.MURMEX_CHROMIUM || "/usr/bin/chromium";

const readJson = (file) => JSON.parse(fs.readFileSync(path.join(HERE, file), "utf8"));
// MURMEX_E2E_MOCKS points at another directory of fixtures (for example fresh sampleforge output).
const MOCKS = process.env.MURMEX_E2E_MOCKS ? path.resolve(process.env.MURMEX_E2E_MOCKS) : path.join(HERE, "mocks");
const readMock = (file) => JSON.parse(fs.readFileSync(path.join(MOCKS, file), "utf8"));
const fixtures = {
  models: readMock("models.json"),
  history: readMock("history.json"),
  stats: readMock("dashboard-stats.json"),
};
const hasHistory = fixtures.history.length > 0;
const defaultSettings = readJson("defaultSettings.json");
const mockScript = fs.readFileSync(path.join(HERE, "mockBridge.js"), "utf8");

const CHANGELOG = [
  "# Changelog",
  "## Unreleased",
  "- secret work in progress",
  "## [Unreleased]",
  "- visible pending change",
  "## 1.2.0",
  "### Added",
  "- Pill colours (abc1234)",
  "- Not a hash (abcd12345)",
  "- Escaped <script>alert(1)</script> & more",
  "Plain paragraph",
].join("\n");

const LOG_TEXT = [
  "[PROD] 2026-01-15T10:00:00Z  INFO murmex_lib: app_started",
  "[PROD] 2026-01-15T10:00:01Z  WARN murmex_lib::audio: device_slow",
  "[PROD] 2026-01-15T10:00:02Z ERROR murmex_lib::stt: transcription_failed",
  "[PROD] 2026-01-15T10:00:03Z DEBUG murmex_lib::ipc: tick",
  "MYERROR glued text stays plain",
].join("\n");

// ---------------------------------------------------------------- server
let manifest = { version: "1.3.0", notes: "Faster start-up\nNew pill colours", pub_date: "2026-01-10" };
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".json": "application/json" };

function serve(req, res) {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/release/murmex/latest.json") {
    res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" });
    return res.end(JSON.stringify(manifest));
  }
  if (url.pathname === "/CHANGELOG.md") {
    res.writeHead(200, { "content-type": "text/markdown", "access-control-allow-origin": "*" });
    return res.end(CHANGELOG);
  }
  const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, "");
  let file = path.join(DIST, rel);
  if (!file.startsWith(DIST) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(DIST, "index.html");
  res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
  fs.createReadStream(file).pipe(res);
}

// ---------------------------------------------------------------- harness
let base = "";
let browser;

async function openPage({ url = "/index.html", settings = {}, storage = { onboarding_completed: "true", app_language: "en" }, locale = "en-US", colorScheme = "light", mock = {} } = {}) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 800 }, locale, colorScheme, deviceScaleFactor: 1 });
  context.setDefaultTimeout(8000);
  const setup = { fixtures, settings: { ...defaultSettings, ...settings }, log: LOG_TEXT, ...mock };
  const config = { updateManifestUrl: `${base}/release/murmex/latest.json`, changelogUrl: `${base}/CHANGELOG.md`, productPageUrl: `${base}/murmex`, feedbackUrl: `${base}/feedback` };
  await context.addInitScript(
    ({ setup, storage, config }) => {
      window.__MOCK_SETUP__ = setup;
      window.__MURMEX_CONFIG__ = config;
      if (!sessionStorage.getItem("__seeded")) {
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem("__seeded", "1");
      }
    },
    { setup, storage, config },
  );
  await context.addInitScript({ content: mockScript });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${base}${url}`);
  return { context, page, errors };
}

const shot = (page, name) => page.screenshot({ path: path.join(OUT, `${name}.png`) });
const calls = (page, cmd) => page.evaluate((c) => window.__mock.callsOf(c), cmd);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
async function until(fn, what, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}
const waitSplash = (page) => page.waitForSelector("#splash", { state: "detached", timeout: 4000 });

// ---------------------------------------------------------------- tests
const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("shell: sidebar, dashboard and history from the fixtures (light)", async () => {
  const { page, errors, context } = await openPage();
  await waitSplash(page);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
  for (const label of ["Dashboard", "History", "Dictionary", "Settings", "About", "Feedback"]) {
    await page.locator(".sidebar .navigation-item", { hasText: label }).first().waitFor();
  }
  await page.waitForSelector('[data-testid="stat-total"]');
  const total = await page.locator('[data-testid="stat-total"] .stat-card__value').innerText();
  assert.equal(total.replace(/\D/g, ""), String(fixtures.stats.total_count));
  assert.deepEqual(await calls(page, "get_daily_usage"), [{ days: 30 }]);
  // Engines by the names the Models and Cloud pages use, in the page's own font.
  if (hasHistory) {
    const engineNames = page.locator(".engine-list__name");
    await engineNames.first().waitFor();
    const named = {
      sensevoice: "SenseVoice", whisper: "Whisper", "qwen3-asr": "Qwen3-ASR", ane: "Parakeet", "cloud-elevenlabs": "ElevenLabs",
      "cloud-volcengine-streaming": "Volcengine Streaming", "cloud-aliyun-stream": "Aliyun Realtime", cloud: "Cloud", unknown: "Unknown",
    };
    const expected = [...new Set(fixtures.history.map((e) => e.stt_engine))].map((e) => named[e] ?? e).sort();
    assert.deepEqual((await engineNames.allInnerTexts()).sort(), expected);
    const fonts = await page.evaluate(() =>
      [".engine-list__name", ".stat-card__label"].map((s) => getComputedStyle(document.querySelector(s)).fontFamily),
    );
    assert.equal(fonts[0], fonts[1], "the engine names are set in the interface font");
  }
  await shot(page, "dashboard-light");

  await page.locator(".sidebar .navigation-item", { hasText: "History" }).click();
  if (hasHistory) await page.waitForSelector('[data-testid="history-item"]');
  else await page.getByText("No transcriptions found.").waitFor();
  const shown = await page.locator('[data-testid="history-item"]').count();
  assert.equal(shown, Math.min(20, fixtures.history.length));
  const filters = await calls(page, "get_transcription_history");
  assert.deepEqual(filters.at(-1).filter, { search: null, engine: null, limit: 20, offset: 0 });
  assert.equal(await page.locator(".navigation-item--active").innerText(), "History");
  await shot(page, "history-light");

  await page.locator(".sidebar .navigation-item", { hasText: "Dictionary" }).click();
  await page.waitForSelector('[data-testid="custom-terms"]');
  await page.getByLabel("Add a word or phrase").fill("Playwright");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.locator(".term-chip", { hasText: "Playwright" }).waitFor();
  assert.deepEqual(await calls(page, "add_custom_dictionary_entry"), [{ term: "Playwright" }]);
  await shot(page, "dictionary-light");
  assert.deepEqual(errors, []);
  await context.close();
});

test("start-up notices: a damaged history set aside is told in German until dismissed", async () => {
  const kept = "/home/u/.local/share/murmex/transcription_history.db.bad-20261217T101500Z";
  const { page, errors, context } = await openPage({
    storage: { onboarding_completed: "true", app_language: "de" },
    locale: "de-DE",
    mock: { startupNotices: [{ kind: "history_set_aside", path: kept, detail: "file is not a database" }] },
  });
  await waitSplash(page);
  const notice = page.locator('[data-testid="startup-notice"]');
  await notice.waitFor();
  const text = await notice.innerText();
  assert.ok(text.includes("Diktatverlauf") && text.includes(kept), text);
  await shot(page, "startup-notice-de");
  // Still there on another page, gone once dismissed.
  await page.locator(".sidebar .navigation-item", { hasText: "Wörterbuch" }).click();
  await notice.waitFor();
  await notice.getByRole("button", { name: "Schließen" }).click();
  await notice.waitFor({ state: "detached" });
  assert.deepEqual(await calls(page, "get_startup_notices"), [{}]);
  assert.deepEqual(errors, []);
  await context.close();
});

test("history: retry of a failed entry and deletion with confirmation", async () => {
  // Fixtures without a failed entry would let this test pass having checked nothing.
  assert.ok(fixtures.history.some((e) => e.status === "error"), `no failed entry in ${MOCKS}/history.json`);
  const { page, context } = await openPage({ url: "/history" });
  await page.waitForSelector('[data-testid="history-item"]');
  await page.locator(".history-item--failed").first().getByRole("button", { name: "Retry" }).click();
  await until(async () => (await calls(page, "retry_transcription")).length === 1, "retry call");
  await page.locator(".toast-base", { hasText: "Transcription recovered" }).waitFor();
  const before = await page.locator('[data-testid="history-item"]').count();
  await page.locator('[data-testid="history-item"]').first().getByRole("button", { name: "Delete" }).click();
  await page.getByTestId("confirm-dialog").getByRole("button", { name: "Delete" }).click();
  await until(async () => (await calls(page, "delete_transcription_entry")).length === 1, "delete call");
  if (fixtures.history.length <= 20) await until(async () => (await page.locator('[data-testid="history-item"]').count()) === before - 1, "one row fewer");
  await context.close();
});

test("theme: stored dark theme paints the first frame dark; the settings' light mode wins once loaded", async () => {
  const { page, context } = await openPage({ storage: { onboarding_completed: "true", app_language: "en", "murmex-theme": "dark" }, settings: { theme_mode: "light" } });
  // the inline script ran before any module: still dark or already switched, never "system"
  await until(() => page.evaluate(() => !document.documentElement.classList.contains("dark")), "light theme from settings");
  assert.equal(await page.evaluate(() => localStorage.getItem("murmex-theme")), "light");
  await context.close();

  const dark = await openPage({ settings: { theme_mode: "dark" }, colorScheme: "light" });
  await until(() => dark.page.evaluate(() => document.documentElement.classList.contains("dark")), "dark class");
  await waitSplash(dark.page);
  await dark.page.waitForSelector('[data-testid="stat-total"]');
  await shot(dark.page, "dashboard-dark");
  await dark.page.goto(`${base}/history`);
  if (hasHistory) await dark.page.waitForSelector('[data-testid="history-item"]');
  await shot(dark.page, "history-dark");
  await dark.context.close();

  const system = await openPage({ storage: { onboarding_completed: "true", app_language: "en" }, colorScheme: "dark" });
  await until(() => system.page.evaluate(() => document.documentElement.classList.contains("dark")), "system dark");
  assert.equal(await system.page.evaluate(() => localStorage.getItem("murmex-theme")), "dark");
  await system.page.emulateMedia({ colorScheme: "light" });
  await until(() => system.page.evaluate(() => !document.documentElement.classList.contains("dark")), "follows the system to light");
  await system.context.close();
});

test("settings modal: every section, badges, writes and closing", async () => {
  const { page, context, errors } = await openPage({ mock: { permissions: { accessibility: "denied" } } });
  await waitSplash(page);
  await page.getByTestId("nav-settings").click();
  const modal = page.getByTestId("settings-modal");
  await modal.waitFor();
  await until(async () => (await modal.getAttribute("data-state")) === "open", "modal open");
  assert.equal(await page.getByTestId("settings-section-title").innerText(), "Basics");
  // accessibility denied: the permissions entry and the Settings button carry the badge
  await modal.locator('[data-section="permissions"] .badge-dot').waitFor();
  await page.locator('[data-testid="nav-settings"] .badge-dot').waitFor();
  await shot(page, "settings-basics-light");

  const autoStart = modal.getByRole("switch", { name: "Auto-start on login" });
  assert.equal(await autoStart.getAttribute("aria-checked"), "false");
  await autoStart.click();
  await until(async () => (await autoStart.getAttribute("aria-checked")) === "true", "switch follows settings-changed");
  assert.deepEqual((await calls(page, "update_settings")).at(-1), { key: "auto_start", value: true });
  // Linux has a tray: its switch is offered.
  await modal.getByRole("switch", { name: "Stay in system tray" }).waitFor();

  await modal.getByRole("button", { name: "Slate blue" }).click();
  await until(async () => (await page.getByTestId("pill-color-value").innerText()) === "#26324A", "colour shown in upper case");
  assert.deepEqual((await calls(page, "update_settings")).at(-1), { key: "pill_background_color", value: "#26324a" });

  await modal.getByRole("button", { name: "Custom color" }).click();
  const popover = page.getByRole("dialog", { name: "Custom color" });
  await popover.waitFor();
  await shot(page, "settings-color-popover");
  await popover.getByLabel("Hex").fill("3366AA");
  await until(async () => (await calls(page, "update_settings")).at(-1).value === "#3366aa", "hex pick normalised");
  await page.keyboard.press("Escape");
  await popover.waitFor({ state: "detached" });
  assert.equal(await modal.isVisible(), true, "Escape closes only the popover");

  const sections = [
    ["recording", "Recording"],
    ["transcription", "Transcription"],
    ["models", "Models"],
    ["cloud", "Cloud"],
    ["permissions", "Permissions"],
  ];
  for (const [id, title] of sections) {
    await modal.locator(`[data-section="${id}"]`).click();
    await until(async () => (await page.getByTestId("settings-section-title").innerText()) === title, `section ${id}`);
    await page.waitForTimeout(150);
    await shot(page, `settings-${id}-light`);
  }
  // permissions section: statuses and buttons
  await page.getByTestId("permission-status-accessibility").waitFor();
  assert.match(await page.getByTestId("permission-status-accessibility").innerText(), /Not granted/);
  assert.match(await page.getByTestId("permission-status-microphone").innerText(), /Granted/);

  await modal.locator('[data-section="transcription"]').click();
  await modal.getByLabel("Output Language").selectOption("zh-TW");
  await until(async () => (await calls(page, "update_settings")).some((c) => c.key === "stt_engine_initial_prompt"), "initial prompt written");
  const writes = (await calls(page, "update_settings")).slice(-2);
  assert.deepEqual(writes[0], { key: "stt_engine_language", value: "zh-TW" });
  assert.equal(writes[1].key, "stt_engine_initial_prompt");
  assert.match(writes[1].value, /Traditional Chinese/);

  await modal.getByLabel("Domain").selectOption("legal");
  await modal.getByLabel("Subdomain").waitFor();
  await until(async () => (await calls(page, "update_settings")).at(-1).key === "stt_engine_work_subdomain", "subdomain reset");

  await page.keyboard.press("Escape");
  await modal.waitFor({ state: "detached" });

  // navigation to /cloud with a cloud tab opens the modal there
  await page.evaluate(() => {
    window.history.pushState({ usr: { cloudTab: "polish" }, key: "x", idx: 1 }, "", "/cloud");
    window.dispatchEvent(new PopStateEvent("popstate", { state: window.history.state }));
  });
  await modal.waitFor();
  await until(async () => (await page.getByTestId("settings-section-title").innerText()) === "Cloud", "cloud section");
  await page.locator('[data-cloud-tab="polish"]').waitFor();
  await page.getByRole("button", { name: "Close settings" }).click();
  await modal.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await context.close();
});

test("cloud page: speech provider form, validation, switch and check", async () => {
  const { page, context, errors } = await openPage({ url: "/cloud", mock: { checkResults: { stt: { ok: false, kind: "network_failed", message: "x", duration_ms: 3 } } } });
  const modal = page.getByTestId("settings-modal");
  await modal.waitFor();
  await modal.locator('[data-cloud-tab="stt"]').waitFor();
  await modal.getByRole("switch", { name: "Enable Cloud STT" }).click();
  await until(async () => (await calls(page, "update_settings")).some((c) => c.key === "cloud_stt_enabled" && c.value === true), "switch written");
  // switching on says what is needed; an error only once the user acted
  await modal.getByText("Enter the App ID from your provider to use this service.").waitFor();
  assert.equal(await modal.locator(".cloud-field__error").count(), 0);
  await modal.getByLabel("App ID").focus();
  await modal.getByLabel("App ID").blur();
  await modal.getByText("App ID is required").waitFor();
  await modal.getByRole("button", { name: "Check", exact: true }).click();
  await until(async () => (await modal.getByTestId("cloud-check-result").innerText()) === "Fill required fields first", "missing fields");
  assert.ok((await modal.locator(".cloud-field__error").count()) >= 1, "the check names the missing fields");
  assert.deepEqual(await calls(page, "check_active_cloud_stt_config"), []);

  await modal.getByLabel("Provider").selectOption("elevenlabs");
  await modal.getByLabel("API Key").fill("sk_test");
  await modal.getByLabel("Base URL").fill("not a url");
  await modal.getByText("Invalid URL format").waitFor();
  await modal.getByRole("button", { name: "Check", exact: true }).click();
  await until(async () => (await modal.getByTestId("cloud-check-result").innerText()) === "Fix the endpoint URL first", "bad url");
  await modal.getByLabel("Base URL").fill("wss://127.0.0.1:9/v1");
  const saved = (await calls(page, "update_settings")).filter((c) => c.key === "cloud_stt_configs").at(-1);
  assert.deepEqual(saved.value.elevenlabs, { enabled: false, provider_type: "elevenlabs", api_key: "sk_test", app_id: "", base_url: "wss://127.0.0.1:9/v1", model: "", language: "" });
  assert.equal(await modal.getByLabel("API Key").getAttribute("type"), "password");
  await modal.getByRole("button", { name: "Show secret" }).click();
  assert.equal(await modal.getByLabel("API Key").getAttribute("type"), "text");

  await modal.getByRole("button", { name: "Check", exact: true }).click();
  await until(async () => (await modal.getByTestId("cloud-check-result").innerText()) === "Provider endpoint unreachable", "failure kind shown");
  assert.equal((await calls(page, "check_active_cloud_stt_config")).length, 1);
  await shot(page, "cloud-stt-light");
  assert.deepEqual(errors, []);
  await context.close();
});

test("cloud page: polish cards, defaults, verified after a good check", async () => {
  const { page, context, errors } = await openPage({ url: "/cloud", settings: { cloud_polish_enabled: true } });
  await page.evaluate(() => {
    window.history.replaceState({ usr: { cloudTab: "polish" }, key: "y", idx: 0 }, "", "/cloud");
    window.dispatchEvent(new PopStateEvent("popstate", { state: window.history.state }));
  });
  const modal = page.getByTestId("settings-modal");
  await modal.locator('[data-cloud-tab="polish"]').waitFor();
  // switched off and on again: what is needed, no error before the user acted
  await modal.getByRole("switch", { name: "Use Cloud LLM" }).click();
  await modal.getByRole("switch", { name: "Use Cloud LLM" }).click();
  await modal.getByText("Enter the API Key from your provider to use this service.").waitFor();
  assert.equal(await modal.locator(".cloud-field__error").count(), 0);
  const order = await modal.locator(".polish-card").evaluateAll((cards) => cards.map((c) => c.dataset.provider));
  assert.equal(order[0], "cerebras");
  await modal.locator('.polish-card[data-provider="cerebras"]').getByText("Recommended").waitFor();
  await modal.locator('.polish-card[data-provider="cerebras"]').click();
  await until(async () => (await calls(page, "update_settings")).some((c) => c.key === "active_cloud_polish_provider" && c.value === "cerebras"), "provider chosen");
  const chosen = (await calls(page, "update_settings")).filter((c) => c.key === "cloud_polish_configs").at(-1);
  assert.equal(chosen.value.cerebras.verified, false);
  assert.equal(chosen.value.cerebras.model, "gpt-oss-120b", "an empty field takes the schema's default");
  await modal.getByLabel("API Key").fill("csk-1");
  await modal.getByRole("button", { name: "Check", exact: true }).click();
  await until(async () => (await modal.getByTestId("cloud-check-result").innerText()) === "Connected", "connected");
  await until(async () => (await calls(page, "update_settings")).filter((c) => c.key === "cloud_polish_configs").at(-1).value.cerebras.verified === true, "verified stored");
  await modal.getByLabel("Model").fill("other");
  await until(async () => (await calls(page, "update_settings")).filter((c) => c.key === "cloud_polish_configs").at(-1).value.cerebras.verified === false, "edit unverifies");
  await modal.locator('.polish-card[data-provider="cerebras"]').getByText("Ready").waitFor();
  await shot(page, "cloud-polish-light");
  assert.deepEqual(errors, []);
  await context.close();
});

test("settings modal in dark theme", async () => {
  const { page, context } = await openPage({ settings: { theme_mode: "dark" } });
  await waitSplash(page);
  await page.getByTestId("nav-settings").click();
  const modal = page.getByTestId("settings-modal");
  await until(async () => (await modal.getAttribute("data-state")) === "open", "modal open");
  await shot(page, "settings-basics-dark");
  await modal.locator('[data-section="transcription"]').click();
  await page.waitForTimeout(150);
  await shot(page, "settings-transcription-dark");
  await modal.locator('[data-section="permissions"]').click();
  await page.getByTestId("permission-status-microphone").waitFor();
  await shot(page, "settings-permissions-dark");
  await context.close();
});

test("onboarding: six steps from a first start", async () => {
  const notDownloaded = fixtures.models.map((m) => ({ ...m, downloaded: false }));
  const { page, context, errors } = await openPage({
    storage: { app_language: "en" },
    locale: "de-DE",
    mock: { fixtures: { ...fixtures, models: notDownloaded }, permissions: { microphone: "not_determined", accessibility: "denied" } },
  });
  const modal = page.getByTestId("onboarding-modal");
  await modal.waitFor();
  await waitSplash(page);
  await until(async () => (await modal.getAttribute("data-state")) === "open", "onboarding open");
  assert.equal(await page.getByTestId("onboarding-title").innerText(), "Permissions");
  await modal.locator('[data-kind="microphone"]').getByRole("button", { name: "Grant" }).waitFor();
  await shot(page, "onboarding-1-permissions");
  const next = page.getByTestId("onboarding-next");

  await next.click();
  assert.equal(await page.getByTestId("onboarding-title").innerText(), "Select Language");
  // browser language de-DE while the setting is "auto": the step writes it once
  await until(async () => (await calls(page, "update_settings")).some((c) => c.key === "stt_engine_language" && c.value === "de-DE"), "detected language");
  await until(async () => (await page.getByTestId("language-combo").innerText()).includes("German"), "combo shows German");
  await page.getByTestId("language-combo").click();
  await page.getByLabel("Search languages...").fill("jap");
  await shot(page, "onboarding-2-language");
  await page.getByRole("option", { name: /Japanese/ }).click();
  await until(async () => (await page.getByTestId("language-combo").innerText()).includes("Japanese"), "Japanese chosen");

  await next.click();
  assert.equal(await page.getByTestId("onboarding-title").innerText(), "Set Hotkey");
  await page.getByTestId("hotkey-input-dictate").waitFor();
  await shot(page, "onboarding-3-hotkey");

  await next.click();
  assert.equal(await page.getByTestId("onboarding-title").innerText(), "Download Voice Engine");
  const step = page.locator(".model-step");
  await until(async () => (await step.getAttribute("data-model")) === "sense-voice-small", "ja-JP picks SenseVoice");
  await until(async () => (await calls(page, "download_model")).length === 1, "download started");
  assert.deepEqual((await calls(page, "download_model"))[0], { modelName: "sense-voice-small" });
  await until(async () => (await step.getAttribute("data-ready")) === "true", "model ready", 6000);
  assert.equal(await page.getByTestId("model-status").innerText(), "Voice engine ready");
  await page.locator(".toast-base", { hasText: "SenseVoice Small download complete" }).waitFor();
  await shot(page, "onboarding-4-model");
  await next.click();
  await until(async () => (await page.getByTestId("onboarding-title").innerText()) === "Try It Out", "practice step");
  const writes = (await calls(page, "update_settings")).slice(-2);
  assert.deepEqual(writes, [
    { key: "model", value: "sense-voice-small" },
    { key: "stt_engine", value: "sensevoice" },
  ]);

  await emit(page, "recording-state-changed", { status: "recording", task_id: 1 });
  await page.locator(".illustration--active").waitFor();
  await emit(page, "recording-state-changed", { status: "transcribing", task_id: 1 });
  await until(async () => (await page.getByTestId("practice-instruction").innerText()) === "Transcribing...", "transcribing text");
  await emit(page, "transcription-complete", { text: "Hallo Welt", task_id: 1 });
  await until(async () => (await page.getByTestId("practice-result").innerText()) === "Hallo Welt", "result shown");
  await shot(page, "onboarding-5-practice");

  await next.click();
  assert.equal(await page.getByTestId("onboarding-title").innerText(), "You're all set!");
  await shot(page, "onboarding-6-done");
  await next.click();
  await modal.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("onboarding_completed")), "true");
  // closing asks for the microphone (undetermined) and accessibility (denied)
  await until(async () => (await calls(page, "apply_permission")).length === 2, "permission requests");
  assert.deepEqual(await calls(page, "apply_permission"), [{ kind: "microphone" }, { kind: "accessibility" }]);

  // the reset event reopens it at step 1
  await page.evaluate(() => window.dispatchEvent(new Event("murmex:onboarding-reset")));
  await modal.waitFor();
  assert.equal(await page.getByTestId("onboarding-title").innerText(), "Permissions");
  assert.deepEqual(errors, []);
  await context.close();
});

test("onboarding practice: the focus ring shows whole around the area, clear of the result box", async () => {
  const { page, context, errors } = await openPage({ storage: { app_language: "en" } });
  const modal = page.getByTestId("onboarding-modal");
  await until(async () => (await modal.getAttribute("data-state")) === "open", "onboarding open");
  await waitSplash(page);
  await page.locator(".progress-dot").nth(4).click();
  await until(async () => (await page.getByTestId("onboarding-title").innerText()) === "Try It Out", "practice step");
  // reached from the keyboard, so the ring shows
  await modal.getByRole("button", { name: "Back", exact: true }).focus();
  await until(async () => {
    await page.keyboard.press("Shift+Tab");
    return page.evaluate(() => document.activeElement?.getAttribute("data-testid") === "practice-area");
  }, "practice area focused from the keyboard");
  const g = await page.evaluate(() => {
    const area = document.querySelector('[data-testid="practice-area"]');
    const ring = Number(/(\d+(?:\.\d+)?)px\s*$/.exec(getComputedStyle(area).boxShadow.replace(/rgba?\([^)]*\)/g, "").trim())?.[1] ?? 0);
    const rect = (el) => el.getBoundingClientRect().toJSON();
    return { ring, area: rect(area), box: rect(document.querySelector('[data-testid="practice-result"]')), surface: rect(area.closest(".modal-surface")), dots: rect(document.querySelector(".progress-dots")) };
  });
  assert.ok(g.ring >= 2, `a focus ring is drawn (${g.ring} px)`);
  assert.ok(g.area.bottom - g.box.bottom >= g.ring + 4, `room between the result box and the ring: ${JSON.stringify(g)}`);
  assert.ok(g.area.top - g.ring >= g.surface.top && g.area.bottom + g.ring <= g.surface.bottom, "the ring lies inside the dialog");
  assert.ok(g.area.bottom + g.ring <= g.dots.top + 18, "the ring ends above the step dots");
  assert.deepEqual(errors, []);
  await context.close();
});

test("onboarding practice: the dictate hotkey's physical keys record", async () => {
  const dictate = { hotkey: "CtrlRight+Dot", trigger_mode: "hold", action: { Record: { polish_template_id: null } } };
  const { page, context, errors } = await openPage({
    storage: { app_language: "en" },
    settings: { shortcut_profiles: { ...defaultSettings.shortcut_profiles, dictate } },
  });
  const modal = page.getByTestId("onboarding-modal");
  await until(async () => (await modal.getAttribute("data-state")) === "open", "onboarding open");
  await waitSplash(page);
  await page.locator(".progress-dot").nth(4).click();
  await until(async () => (await page.getByTestId("onboarding-title").innerText()) === "Try It Out", "practice step");
  await page.getByTestId("practice-area").focus();
  // the left Ctrl key is another hotkey
  await page.keyboard.down("ControlLeft");
  await page.keyboard.press("Period");
  await page.keyboard.up("ControlLeft");
  await page.keyboard.down("ControlRight");
  await page.keyboard.down("Period");
  await until(async () => (await calls(page, "start_recording")).length === 1, "recording started");
  await page.keyboard.up("Period");
  await page.keyboard.up("ControlRight");
  await until(async () => (await calls(page, "stop_recording")).length === 1, "recording stopped");
  assert.equal((await calls(page, "start_recording")).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test("onboarding in dark theme, skipped on the first step", async () => {
  const { page, context } = await openPage({ storage: { app_language: "en", "murmex-theme": "dark" }, settings: { theme_mode: "dark" } });
  const modal = page.getByTestId("onboarding-modal");
  await until(async () => (await modal.getAttribute("data-state")) === "open", "onboarding open");
  await waitSplash(page);
  await page.getByTestId("onboarding-next").click();
  await page.getByTestId("onboarding-next").click();
  await page.getByTestId("onboarding-next").click();
  await until(async () => (await page.locator(".model-step").getAttribute("data-ready")) === "true", "already downloaded or fetched");
  await shot(page, "onboarding-4-model-dark");
  await page.locator(".progress-dot").first().click();
  await page.getByRole("button", { name: "Skip" }).last().click();
  await modal.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("onboarding_completed")), "true");
  await context.close();
});

// A first start with no model downloaded, on the onboarding's model step.
async function openAtModelStep({ locale, mock }) {
  const notDownloaded = fixtures.models.map((m) => ({ ...m, downloaded: false }));
  const opened = await openPage({ storage: { app_language: "en" }, locale, mock: { fixtures: { ...fixtures, models: notDownloaded }, ...mock } });
  const modal = opened.page.getByTestId("onboarding-modal");
  await until(async () => (await modal.getAttribute("data-state")) === "open", "onboarding open");
  await waitSplash(opened.page);
  const next = opened.page.getByTestId("onboarding-next");
  for (let i = 0; i < 3; i++) await next.click();
  return { ...opened, next };
}

test("onboarding: the model step joins the download start-up began and shows its progress at once", async () => {
  // Under way since the page opened; the step is reached in the middle of it.
  const { page, context, errors } = await openAtModelStep({
    locale: "zh-CN",
    mock: { runningDownload: { model: "sense-voice-small", total: 240123904, everyMs: 100 } },
  });
  const step = page.locator(".model-step");
  await until(async () => (await step.getAttribute("data-model")) === "sense-voice-small", "zh picks SenseVoice");
  // The step's own request is refused as a duplicate; the running download's events carry it.
  await until(async () => (await calls(page, "download_model")).length === 1, "step asked for the model");
  const joinedAt = Date.now();
  const progress = page.getByTestId("model-progress");
  await until(async () => (await progress.count()) === 1 && / of 229 MB$/.test(await progress.innerText()), "bytes of the running download", 1000);
  assert.ok(Date.now() - joinedAt < 1000, "progress shown within a second of joining");
  assert.equal(await page.getByTestId("model-status").innerText(), "Downloading the core voice engine, please wait...");
  const shown = [];
  for (let i = 0; i < 5; i++) {
    shown.push(await progress.innerText().catch(() => ""));
    await page.waitForTimeout(250);
  }
  assert.ok(new Set(shown).size > 1, `progress moves: ${shown.join(" | ")}`);
  assert.equal(await page.getByTestId("model-failure").count(), 0, "a duplicate request is no failure");
  assert.equal(await step.getAttribute("data-ready"), "false");
  await page.evaluate(() => window.__mock.finishRunning());
  await until(async () => (await step.getAttribute("data-ready")) === "true", "ready when the running download completes");
  assert.deepEqual(errors, []);
  await context.close();
});

test("onboarding: a failed model download is shown with a retry instead of waiting", async () => {
  const error =
    "All download sources failed. https://models.example.org: Download failed with status: 404 Not Found; https://mirror.example.org: Download request failed: Could not resolve host: mirror.example.org";
  const { page, context, next } = await openAtModelStep({ mock: { failCommands: { download_model: error } } });
  const failure = page.getByTestId("model-failure");
  await failure.waitFor();
  assert.match(await failure.innerText(), /The model download failed: All download sources failed/);
  assert.match(await failure.innerText(), /models\.example\.org: Download failed with status: 404 Not Found; https:\/\/mirror\.example\.org: Download request failed/);
  assert.equal(await page.getByTestId("model-progress-bar").count(), 0, "no progress animation beside the error");
  assert.equal(await next.isDisabled(), true);
  await shot(page, "onboarding-4-model-failed");
  await failure.getByRole("button", { name: "Try again" }).click();
  await until(async () => (await calls(page, "download_model")).length === 2, "retried");
  // A download another window started fails too: its event reaches the step.
  const model = await page.locator(".model-step").getAttribute("data-model");
  await page.evaluate((m) => {
    delete window.__mock.state.failCommands.download_model;
    window.__mock.state.running.add(m);
  }, model);
  await failure.getByRole("button", { name: "Try again" }).click();
  await until(async () => (await calls(page, "download_model")).length === 3, "retried again");
  await emit(page, "model-download-failed", { error: "Download failed with status: 404 Not Found", model });
  await until(async () => /404 Not Found/.test(await page.getByTestId("model-failure").innerText()), "event failure shown");
  await context.close();
});

test("onboarding on Linux: Grant explains what to do instead of waiting", async () => {
  const { page, context, errors } = await openPage({
    storage: { app_language: "en" },
    mock: { permissions: { microphone: "denied", accessibility: "granted", screen_recording: "denied" } },
  });
  const modal = page.getByTestId("onboarding-modal");
  await until(async () => (await modal.getAttribute("data-state")) === "open", "onboarding open");
  await waitSplash(page);
  await until(() => page.evaluate(() => window.__mock.callsOf("get_platform").length > 0), "platform asked");
  const mic = modal.locator('[data-kind="microphone"]');
  await mic.getByRole("button", { name: "Grant" }).click();
  const hint = page.getByTestId("onboarding-permission-hint-microphone");
  await hint.waitFor();
  assert.match(await hint.innerText(), /no audio input device could be opened/);
  assert.equal(await mic.getByRole("button", { name: "Grant" }).isDisabled(), false, "no endless spinner");
  assert.deepEqual(await calls(page, "apply_permission"), [], "nothing to open on Linux");
  await shot(page, "onboarding-1-permissions-linux");
  // Granted meanwhile: the next check clears the explanation.
  await page.evaluate(() => (window.__mock.state.permissions.microphone = "granted"));
  await mic.getByRole("button", { name: "Grant" }).click();
  await hint.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await context.close();
});

test("local AI: download with progress, delete the active model, the next downloaded one takes over", async () => {
  const { page, context, errors } = await openPage({ url: "/private-ai", settings: { model: "sense-voice-small" } });
  await waitSplash(page);
  // The route opens the settings modal on its models section.
  const root = page.getByTestId("settings-modal");
  const tabs = root.getByRole("tablist", { name: "Model Settings" });
  await tabs.getByRole("tab", { name: "Voice Input" }).waitFor();
  const card = (name) => root.locator(`.model-card[data-model="${name}"]`);
  const senseVoice = fixtures.models.find((m) => m.name === "sense-voice-small");
  assert.equal(await root.getByTestId("active-model-info").locator("dd").first().innerText(), senseVoice.display_name);
  // Sorted by speed plus accuracy: SenseVoice (17) before Whisper Base (14).
  const order = await root.locator(".model-card").evaluateAll((els) => els.map((e) => e.dataset.model));
  assert.ok(order.indexOf("sense-voice-small") < order.indexOf("whisper-base"));

  await card("whisper-base").getByRole("button", { name: "Download" }).dblclick();
  await card("whisper-base").getByTestId("model-card-progress").waitFor();
  await until(async () => (await card("whisper-base").getAttribute("data-downloaded")) === "true", "whisper-base downloaded");
  assert.equal((await calls(page, "download_model")).length, 1);
  assert.equal(await card("whisper-base").getByTestId("model-card-progress").count(), 0);

  await card("sense-voice-small").getByRole("button", { name: "Delete" }).click();
  const dialog = page.getByTestId("confirm-dialog");
  assert.match(await dialog.innerText(), /Are you sure you want to delete the "sense-voice-small" model\?/);
  await dialog.getByRole("button", { name: "Delete" }).click();
  await until(async () => (await card("sense-voice-small").getAttribute("data-downloaded")) === "false", "deleted");
  await until(
    async () => (await calls(page, "update_settings")).some((c) => c.key === "model" && c.value === "whisper-base"),
    "the voice tab selects the remaining model",
  );
  await tabs.getByRole("tab", { name: "Performance" }).click();
  await root.getByRole("switch", { name: "GPU acceleration" }).waitFor();
  await tabs.getByRole("tab", { name: "Polish" }).click();
  await shot(page, "local-ai-light");
  assert.deepEqual(errors, []);
  await context.close();
});

test("local AI: a failed download shows its error under the model and offers Download again", async () => {
  const error = "All download sources failed. Last error: Download failed with status: 404 Not Found (tried http://127.0.0.1:9/host, http://127.0.0.1:9/mirror)";
  const { page, context, errors } = await openPage({ url: "/private-ai", mock: { failCommands: { download_model: error } } });
  await waitSplash(page);
  const root = page.getByTestId("settings-modal");
  const card = root.locator('.model-card[data-model="whisper-small"]');
  await card.getByRole("button", { name: "Download" }).click();
  const shown = card.getByTestId("model-card-error");
  await shown.waitFor();
  assert.equal(await shown.innerText(), `Download failed: ${error}`);
  assert.equal(await card.getByTestId("model-card-progress").count(), 0);
  await card.getByRole("button", { name: "Download" }).waitFor();
  await shot(page, "local-ai-download-failed");
  // A new try clears it; a failure reported by event (another window's download) shows again.
  await page.evaluate(() => delete window.__mock.state.failCommands.download_model);
  await card.getByRole("button", { name: "Download" }).click();
  await shown.waitFor({ state: "detached" });
  await until(async () => (await card.getAttribute("data-downloaded")) === "true", "downloaded on the second try");
  const other = root.locator('.model-card[data-model="whisper-base"]');
  await emit(page, "model-download-progress", { downloaded: 1, model: "whisper-base", progress: 1, total: 100 });
  await other.getByTestId("model-card-progress").waitFor();
  await emit(page, "model-download-failed", { error: "Write error: No space left on device", model: "whisper-base" });
  await until(async () => (await other.getByTestId("model-card-error").innerText()) === "Download failed: Write error: No space left on device", "event error");
  assert.equal(await other.getByTestId("model-card-progress").count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("polish tab: no local server found, and the server program is checked before it is stored", async () => {
  const { page, context, errors } = await openPage({ url: "/private-ai", mock: { executables: ["/opt/llama/bin/llama-server"] } });
  await waitSplash(page);
  const root = page.getByTestId("settings-modal");
  await root.getByRole("tab", { name: "Polish" }).click();
  await root.getByTestId("polish-server-missing").waitFor();
  assert.match(await root.getByTestId("polish-server-missing").innerText(), /No local polish server found/);
  const field = root.getByLabel("Server program");
  const use = root.getByRole("button", { name: "Use this program" });
  for (const [path, problem] of [
    ["llama-server", "Enter the full path of the program, starting with /."],
    ["/etc/hosts", "This file is not executable."],
  ]) {
    await field.fill(path);
    await use.click();
    await until(async () => (await root.getByTestId("polish-server-error").innerText()) === problem, `problem of ${path}`);
  }
  assert.equal((await calls(page, "update_settings")).filter((c) => c.key === "local_polish_runtime").length, 0, "nothing stored");
  await shot(page, "local-ai-polish-no-server");
  await field.fill("/opt/llama/bin/llama-server");
  await use.click();
  await until(async () => (await calls(page, "update_settings")).some((c) => c.key === "local_polish_runtime"), "stored");
  const stored = (await calls(page, "update_settings")).find((c) => c.key === "local_polish_runtime").value;
  assert.equal(stored.server_command, "/opt/llama/bin/llama-server");
  assert.equal(stored.base_url, "http://127.0.0.1:8000/v1", "the other fields stay");
  assert.equal(await root.getByTestId("polish-server-error").count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("history and dashboard: an unpolished dictation says why; one word is singular", async () => {
  const entry = {
    id: "np-1", created_at: Date.now(), raw_text: "ship it", final_text: "ship it", stt_engine: "sensevoice", stt_model: "sense-voice-small",
    language: "en", audio_duration_ms: 1200, stt_duration_ms: 80, polish_duration_ms: null, total_duration_ms: 80, polish_applied: false,
    polish_engine: null, is_cloud: false, audio_path: null, status: "success", error: "Not polished: local polish server unavailable",
  };
  const stats = { ...fixtures.stats, last_7_days_count: 1, last_7_days_output_units: 1 };
  const { page, context, errors } = await openPage({ mock: { fixtures: { ...fixtures, history: [entry], stats } } });
  await waitSplash(page);
  await until(async () => /1 dictation · 1 word(?!s)/.test(await page.locator(".dashboard-summary").innerText()), "singular forms");
  await page.locator(".sidebar .navigation-item", { hasText: "History" }).click();
  const row = page.getByTestId("history-item").first();
  await row.getByTestId("history-not-polished").waitFor();
  assert.equal(await row.getByTestId("history-not-polished").innerText(), "Not polished");
  assert.match(await row.innerText(), /Not polished: local polish server unavailable/);
  assert.equal(await row.locator(".chip--danger").count(), 0, "still a delivered dictation");
  await shot(page, "history-not-polished");
  assert.deepEqual(errors, []);
  await context.close();
});

test("about: version, update check against the served manifest, changelog and the hidden way to the logs", async () => {
  manifest = { version: "v1.3.0", notes: "Faster start-up\nNew pill colours" };
  const { page, context, errors } = await openPage({ url: "/about" });
  await waitSplash(page);
  await until(async () => (await page.getByTestId("app-version").innerText()) === "v1.2.0", "version pill");
  await page.getByTestId("update-card").waitFor();
  assert.match(await page.getByTestId("update-card").innerText(), /New version: v1\.3\.0/);
  await page.locator('.sidebar .navigation-item[href="/about"] .badge-dot').waitFor();
  assert.match(await page.getByTestId("platform-linux").innerText(), /Linux\s+X11/);
  await shot(page, "about-light");
  await page.getByTestId("update-card").getByRole("button", { name: "Download" }).click();
  await until(async () => (await calls(page, "plugin:shell|open")).length === 1, "download opened");
  assert.deepEqual((await calls(page, "plugin:shell|open"))[0], { path: `${base}/murmex` });
  // A link that will not open says why.
  await page.evaluate(() => (window.__mock.state.failCommands["plugin:shell|open"] = "Could not open the link: no program to open it with"));
  await page.getByTestId("update-card").getByRole("button", { name: "Download" }).click();
  await page.locator(".toast-base", { hasText: "Could not open the link: no program to open it with" }).waitFor();
  await page.evaluate(() => delete window.__mock.state.failCommands["plugin:shell|open"]);

  manifest = { version: "1.2.0" };
  await page.getByRole("button", { name: "Check for Updates" }).click();
  await until(async () => /Up to Date · v1\.2\.0/.test(await page.getByTestId("update-status").innerText()), "up to date");

  await page.getByRole("button", { name: "View Changelog" }).click();
  await page.getByTestId("changelog").waitFor({ timeout: 5000 });
  const html = await page.getByTestId("changelog").innerHTML();
  assert.ok(!html.includes("secret work in progress"), "the Unreleased section is hidden");
  assert.ok(html.includes("visible pending change"), "a bracketed [Unreleased] section stays");
  assert.ok(html.includes('<span class="changelog-hash">(abc1234)</span>'));
  assert.ok(html.includes("(abcd12345)") && !html.includes(">(abcd12345)<"));
  assert.ok(html.includes("&lt;script&gt;"), "markup is shown as text");
  assert.equal(await page.locator(".prose script").count(), 0);
  await shot(page, "changelog-light");

  await page.goto(`${base}/about`);
  const footer = page.getByTestId("about-footer");
  await footer.waitFor();
  await footer.scrollIntoViewIfNeeded();
  // a short hold does nothing
  let box = await footer.boundingBox();
  await page.mouse.move(box.x + 20, box.y + 5);
  await page.mouse.down();
  await page.waitForTimeout(500);
  await page.mouse.up();
  await page.waitForTimeout(500);
  assert.equal(page.url(), `${base}/about`);
  box = await footer.boundingBox();
  await page.mouse.move(box.x + 20, box.y + 5);
  await page.mouse.down();
  await page.waitForTimeout(950);
  await page.mouse.up();
  await until(() => page.url() === `${base}/logs`, "logs page after the hold");
  await page.getByTestId("log-panel").waitFor();
  const colour = (text) => page.locator(".log-line", { hasText: text }).getAttribute("class");
  assert.match(await colour("transcription_failed"), /log-line--error/);
  assert.match(await colour("device_slow"), /log-line--warn/);
  assert.match(await colour("app_started"), /log-line--info/);
  assert.match(await colour("tick"), /log-line--debug/);
  assert.match(await colour("MYERROR"), /log-line--plain/);
  assert.deepEqual(await calls(page, "get_log_content"), [{ lines: 500 }]);
  await shot(page, "logs-light");
  await page.getByLabel("Filter...").fill("warn");
  assert.equal(await page.locator(".log-line").count(), 1);
  await page.getByLabel("Filter...").fill("nothing like this");
  await page.getByText("No logs found.").waitFor();
  await page.evaluate(() => (window.__mock.state.failCommands.open_log_folder = "Could not open the folder: no program to open it with"));
  await page.getByRole("button", { name: "Open Folder" }).click();
  await page.locator(".toast-base", { hasText: "Could not open the folder: no program to open it with" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("about in dark theme, with a failing manifest", async () => {
  manifest = null;
  const { page, context } = await openPage({ url: "/about", settings: { theme_mode: "dark" } });
  await waitSplash(page);
  await until(async () => /Failed to check for updates: the update information is not valid/.test(await page.getByTestId("update-status").innerText()), "the reason shown");
  await shot(page, "about-dark");
  await context.close();
  manifest = { version: "1.3.0" };
});

test("shortcuts: trigger mode, Auto-Refine, a custom profile and registration failures", async () => {
  const { page, context, errors } = await openPage({ url: "/hotkey" });
  await waitSplash(page);
  // The address opens the settings at their Recording section.
  const root = page.getByTestId("settings-modal");
  await root.waitFor();
  const dictate = root.getByTestId("hotkey-input-dictate");
  await dictate.waitFor();
  assert.equal(await root.getByTestId("hotkey-input-riff").count(), 0, "the riff profile is hidden");
  assert.deepEqual(await dictate.locator("kbd").allInnerTexts(), ["Super", "/"]);

  // Trigger mode: hold -> toggle, stored with no template.
  const modes = root.getByTestId("trigger-mode-dictate");
  await modes.getByRole("radio", { name: "Toggle" }).click();
  await until(async () => (await modes.getByRole("radio", { name: "Toggle" }).getAttribute("aria-checked")) === "true", "toggle chosen");
  assert.deepEqual((await calls(page, "update_shortcut_profile")).at(-1), {
    key: "dictate",
    profile: { hotkey: "Cmd+Slash", trigger_mode: "toggle", action: { Record: { polish_template_id: null } } },
  });

  await root.getByRole("switch", { name: "Auto-Refine" }).click();
  assert.deepEqual((await calls(page, "update_settings")).at(-1), { key: "refinement_enabled", value: true });

  // A custom profile: created empty and toggled, then its own mode.
  await root.getByTestId("create-custom-profile").click();
  const custom = root.getByTestId("hotkey-input-custom");
  await custom.waitFor();
  assert.deepEqual((await calls(page, "create_custom_profile")).at(-1), {
    profile: { hotkey: "", trigger_mode: "toggle", action: { Record: { polish_template_id: null } } },
  });
  await root.getByTestId("trigger-mode-custom").getByRole("radio", { name: "Double Tap" }).click();
  await until(async () => (await calls(page, "update_shortcut_profile")).at(-1)?.key === "custom", "custom mode stored");
  assert.equal((await calls(page, "update_shortcut_profile")).at(-1).profile.trigger_mode, "double_tap");

  // Capturing a hotkey the dictate profile holds: the conflict shows under the field.
  await page.evaluate(() => (window.__mock.state.failCommands.stop_hotkey_capture = "hotkey_conflict:dictate"));
  await custom.focus();
  await until(async () => (await calls(page, "start_hotkey_capture")).some((a) => a.profileKey === "custom"), "capture started");
  assert.equal(await custom.innerText(), "Press a key combination... (ESC to cancel)");
  // A key no hotkey can hold: the reason shows and the capture goes on.
  await emit(page, "hotkey-capture-rejected", "Home cannot be part of a hotkey");
  await root.getByTestId("hotkey-error-custom").waitFor();
  assert.equal(await root.getByTestId("hotkey-error-custom").innerText(), "Could not set the shortcut: Home cannot be part of a hotkey");
  assert.equal(await custom.innerText(), "Press a key combination... (ESC to cancel)");
  await emit(page, "hotkey-captured", "Cmd+Slash");
  await root.getByTestId("hotkey-error-custom").waitFor();
  assert.equal(await root.getByTestId("hotkey-error-custom").innerText(), "This shortcut is already used by Dictate");

  // A registration failure reported by the backend lands under its own field.
  await emit(page, "shortcut-registration-failed", { error: "the key is grabbed by another program", profile_id: "dictate" });
  await root.getByTestId("hotkey-error-dictate").waitFor();
  assert.match(await root.getByTestId("hotkey-error-dictate").innerText(), /the key is grabbed by another program/);
  await shot(page, "shortcuts-page");

  await root.getByTestId("delete-custom-profile").click();
  await root.getByTestId("create-custom-profile").waitFor();
  assert.equal((await calls(page, "delete_custom_profile")).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test("accessibility prompt: repeated failures within a second are handled once", async () => {
  const { page, context } = await openPage();
  await waitSplash(page);
  await until(() => page.evaluate(() => window.__mock.listenerCount("shortcut-registration-failed") > 0), "listener");
  const payload = { error: "Accessibility permission missing", profile_id: "dictate" };
  await emit(page, "shortcut-registration-failed", payload);
  await page.waitForTimeout(300);
  await emit(page, "shortcut-registration-failed", payload);
  const prompt = page.getByTestId("accessibility-prompt");
  await prompt.waitFor();
  await page.waitForTimeout(200);
  assert.equal(await page.locator(".toast-base").count(), 1);
  await shot(page, "accessibility-prompt");
  await prompt.getByRole("button", { name: "Open Settings" }).click();
  await until(async () => (await calls(page, "apply_permission")).length === 1, "apply");
  await prompt.getByRole("button", { name: "Later" }).click();
  await prompt.waitFor({ state: "detached" });
  await emit(page, "shortcut-registration-failed", { error: "hotkey_conflict:riff", profile_id: "dictate" });
  await page.locator(".toast-base", { hasText: "Hotkey already in use" }).waitFor();
  assert.equal(await prompt.count(), 0);
  await context.close();
});

test("local AI polish tab: download, selection with device warnings, deletion with confirmation", async () => {
  const compat = (level, code) => ({ level, code, minimum_memory_mb: 8192, recommended_memory_mb: 16384, device_memory_mb: 1536, logical_cpu_count: 2 });
  const polishModels = [
    { id: "qwen3.5-0.8b", name: "Qwen 0.8B", size: "0.6 GB", downloaded: false, compatibility: compat("smooth", "ok") },
    { id: "qwen3.5-2b", name: "Qwen 2B", size: "1.4 GB", downloaded: false, compatibility: compat("limited", "memory_below_recommended") },
    { id: "glm-big", name: "GLM", size: "13 GB", downloaded: false, compatibility: compat("unsupported", "memory_below_minimum") },
  ];
  const { context, page, errors } = await openPage({ mock: { polishModels } });
  await waitSplash(page);
  await page.evaluate(() => {
    window.history.pushState({ usr: null, key: "p", idx: 1 }, "", "/private-ai");
    window.dispatchEvent(new PopStateEvent("popstate", { state: window.history.state }));
  });
  await page.locator(".settings-modal__content").getByRole("tab", { name: "Polish" }).click();
  await page.getByText("No models downloaded. Download a model below to get started.").waitFor();
  assert.match(await page.locator('[data-polish-model="glm-big"]').innerText(), /This device has 1\.5GB RAM\. This model needs at least 8GB RAM/);
  // A failed download says why under the model and offers Download again; the next try clears it.
  const failure = "All download sources failed. Last error: Download request failed: Could not resolve host: hf-mirror.com";
  await page.evaluate((e) => (window.__mock.state.failCommands.download_polish_model_by_id = e), failure);
  await page.locator('[data-polish-model="qwen3.5-2b"] button').click();
  const shown = page.locator('[data-polish-model="qwen3.5-2b"]').getByTestId("polish-model-error");
  await shown.waitFor();
  assert.equal(await shown.innerText(), `Download failed: ${failure}`);
  assert.equal(await page.locator('[data-polish-model="glm-big"] button').isDisabled(), false, "no download left running");
  await page.evaluate(() => delete window.__mock.state.failCommands.download_polish_model_by_id);
  await page.locator('[data-polish-model="qwen3.5-2b"] button').click();
  await shown.waitFor({ state: "detached" });
  await page.locator('[data-polish-model="qwen3.5-2b"]').getByText("30%").waitFor();
  assert.equal(await page.locator('[data-polish-model="glm-big"] button').isDisabled(), true);
  await until(async () => (await calls(page, "update_settings")).some((a) => a.key === "polish_model" && a.value === "qwen3.5-2b"), "the downloaded model is selected");
  const option = await page.locator('[data-testid="polish-select"] option').first().innerText();
  assert.equal(option, "Qwen 2B · 1.4 GB · Device warning");
  await shot(page, "local-ai-polish");
  await page.locator('[data-polish-model="qwen3.5-2b"] button', { hasText: "Delete" }).click();
  const dialog = page.getByRole("dialog").filter({ hasText: "Are you sure you want to delete this polish model?" });
  await dialog.getByText("Are you sure you want to delete this polish model? This action cannot be undone.").waitFor();
  await dialog.getByRole("button", { name: "Delete" }).click();
  await until(async () => (await calls(page, "delete_polish_model_by_id")).length === 1, "deleted");
  await page.getByText("No models downloaded. Download a model below to get started.").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("pill: recording status, level, partial text, tooltips and stale tasks", async () => {
  const { page, context, errors } = await openPage({ url: "/pill.html", settings: { pill_background_color: "#26324a", pill_size: 3 } });
  await page.setViewportSize({ width: 240, height: 140 });
  await until(() => page.evaluate(() => window.__mock.listenerCount("recording-state-changed") > 0), "pill listening");
  await emit(page, "recording-state-changed", { status: "recording", task_id: 5 });
  await emit(page, "audio-level", 70);
  await emit(page, "transcription-partial", { text: "hello wor", is_definite: false, task_id: 5 });
  await until(async () => (await page.getByTestId("pill").getAttribute("data-status")) === "recording", "recording");
  await page.getByTestId("pill-bubble").waitFor();
  assert.equal(await page.getByTestId("pill-bubble").innerText(), "hello wor");
  await page.waitForTimeout(250);
  await shot(page, "pill-recording");
  await emit(page, "recording-state-changed", { status: "idle", task_id: 4 });
  await page.waitForTimeout(100);
  assert.equal(await page.getByTestId("pill").getAttribute("data-status"), "recording", "an older task's event is ignored");
  await emit(page, "recording-state-changed", { status: "transcribing", task_id: 5 });
  await emit(page, "pill-tooltip", { message: "ESC to cancel, Enter to confirm", duration_ms: 3200, task_id: 5 });
  await until(async () => (await page.getByTestId("pill-bubble").innerText()) === "ESC to cancel, Enter to confirm", "tooltip");
  await page.waitForTimeout(200);
  await shot(page, "pill-transcribing");
  await emit(page, "recording-state-changed", { status: "idle", task_id: 5 });
  await emit(page, "pill-tooltip", { message: "Correction saved", duration_ms: 600, task_id: null });
  await until(async () => (await calls(page, "hide_pill_window")).length === 1, "pill hides itself after the tooltip", 4000);
  // "Always show" and back to "Show when recording" while idle: the pill leaves at once.
  const settings = await page.evaluate(() => window.__mock.state.settings);
  await emit(page, "settings-changed", { ...settings, pill_indicator_mode: "always" });
  await page.waitForTimeout(400);
  assert.equal((await calls(page, "hide_pill_window")).length, 1, "always shown: no hide");
  await emit(page, "settings-changed", { ...settings, pill_indicator_mode: "when_recording" });
  await until(async () => (await calls(page, "hide_pill_window")).length === 2, "hidden after the switch back", 2000);
  assert.deepEqual(errors, []);
  await context.close();
});

// The failures the pill words itself, by reason code, as the page lists them.
const PILL_REASONS = [...fs.readFileSync(path.join(ROOT, "src/pill/PillApp.tsx"), "utf8").matchAll(/^\s*(\w+): "pill\.failure\.\w+",$/gm)].map((m) => m[1]);
const UI_CODES = [...fs.readFileSync(path.join(ROOT, "src/shared/i18n/languages.ts"), "utf8").matchAll(/code: "(\w+)"/g)].map((m) => m[1]);

test("pill: every failure message reads whole in every interface language, at the window's size", async () => {
  assert.ok(PILL_REASONS.includes("no_model") && UI_CODES.length === 10, `${PILL_REASONS} ${UI_CODES}`);
  const { page, context, errors } = await openPage({ url: "/pill.html", settings: { pill_size: 2 } });
  await page.setViewportSize({ width: 240, height: 140 });
  const cut = [];
  for (const lang of UI_CODES) {
    await page.evaluate((l) => localStorage.setItem("app_language", l), lang);
    await page.reload();
    await until(() => page.evaluate(() => window.__mock.listenerCount("pill-tooltip") > 0), "pill listening");
    await emit(page, "recording-state-changed", { status: "error", task_id: 1 });
    const settings = await page.evaluate(() => window.__mock.state.settings);
    // the default size and the largest, which leaves the message least room
    for (const size of [2, 5]) {
      await emit(page, "settings-changed", { ...settings, pill_size: size });
      for (const reason of PILL_REASONS) {
        await emit(page, "pill-tooltip", { message: `untranslated ${reason}`, reason, duration_ms: 60000, task_id: 1 });
        const bubble = page.getByTestId("pill-bubble");
        await until(async () => !(await bubble.innerText()).startsWith("untranslated"), `${lang} ${reason} in its language`);
        await until(() => page.evaluate(() => document.getAnimations().every((a) => a.playState !== "running")), "the bubble in place");
        const m = await bubble.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return { text: el.innerText, top: r.top, left: r.left, right: r.right, bottom: r.bottom, scroll: el.scrollHeight, client: el.clientHeight, pillTop: document.querySelector('[data-testid="pill"]').getBoundingClientRect().top };
        });
        if (m.scroll > m.client + 1 || m.top < 0 || m.left < 0 || m.right > 240 || m.bottom > m.pillTop) cut.push(`${lang} size ${size} ${reason}: ${JSON.stringify(m)}`);
      }
      if (lang === "de" && size === 5) await shot(page, "pill-failure-de");
    }
  }
  assert.deepEqual(cut, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test("pill: a shaped window's shape follows what the pill shows, not its level", async () => {
  const { page, context, errors } = await openPage({ url: "/pill.html", settings: { pill_size: 2 }, mock: { shaped: true } });
  await page.setViewportSize({ width: 240, height: 140 });
  await until(() => page.evaluate(() => window.__mock.listenerCount("recording-state-changed") > 0), "pill listening");
  // The boxes the page draws, as the window's shape should hold them.
  const drawn = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("[data-shape]")].map((el) => {
        let x = 0;
        let y = 0;
        for (let n = el; n; n = n.offsetParent) {
          x += n.offsetLeft;
          y += n.offsetTop;
        }
        return { x, y, width: el.offsetWidth, height: el.offsetHeight };
      }),
    );
  const lastShape = async () => {
    const sent = await calls(page, "plugin:window|set_shape");
    return sent.length ? sent.at(-1).rects.map(({ x, y, width, height }) => ({ x, y, width, height })) : [];
  };
  // The pill's transitions take 0.2 s; on a busy machine the shape that
  // follows a resize or a transition can come later, so it is waited for.
  const settled = async (what) => {
    await page.waitForTimeout(400);
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline && !isDeepStrictEqual(await lastShape(), await drawn())) await page.waitForTimeout(100);
    assert.deepEqual(await lastShape(), await drawn(), what);
  };
  await settled("idle");
  const idleWidth = (await drawn())[0].width;

  await emit(page, "recording-state-changed", { status: "recording", task_id: 1 });
  await settled("recording, after the pill has grown");
  assert.ok((await drawn())[0].width > idleWidth);
  const before = (await calls(page, "plugin:window|set_shape")).length;
  for (let level = 0; level < 30; level++) {
    await emit(page, "audio-level", (level * 37) % 100);
    await page.waitForTimeout(20);
  }
  assert.equal((await calls(page, "plugin:window|set_shape")).length, before, "levels leave the shape alone");

  await emit(page, "transcription-partial", { text: "hello there", is_definite: false, task_id: 1 });
  await settled("with the words above the pill");
  assert.equal((await lastShape()).length, 2);

  await emit(page, "recording-state-changed", { status: "transcribing", task_id: 1 });
  await settled("transcribing");
  assert.deepEqual(errors, []);
  await context.close();
});

// Types `count` characters `gapMs` apart into a field and returns, per
// keystroke, the time from the key event to the first frame painted after
// the field showed it (requestAnimationFrame, then a task: the frame is out).
async function keystrokeToPaint(page, field, count = 30, gapMs = 16) {
  await field.click();
  await field.evaluate((el) => {
    el.value = "";
    window.__keyLag = [];
    el.addEventListener("keydown", (e) => {
      const pressed = e.timeStamp;
      const want = el.value.length + 1;
      const check = () =>
        requestAnimationFrame(() =>
          setTimeout(() => {
            if (el.value.length >= want) window.__keyLag.push(performance.now() - pressed);
            else check();
          }),
        );
      check();
    });
  });
  const text = "x".repeat(count);
  await page.keyboard.type(text, { delay: gapMs });
  await until(() => page.evaluate((n) => window.__keyLag.length >= n, count), "every keystroke painted", 15000);
  assert.equal(await field.inputValue(), text);
  return page.evaluate(() => window.__keyLag.slice());
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test("typing: the polish server field keeps up with the keyboard as the dictionary field does", async () => {
  const { page, context, errors } = await openPage({ url: "/private-ai", mock: { executables: ["/opt/llama/bin/llama-server"] } });
  await waitSplash(page);
  // Interleaved rounds, so a busy machine slows both alike.
  const polish = [];
  const dictionary = [];
  for (let round = 0; round < 2; round++) {
    await page.goto(`${base}/private-ai`);
    const root = page.getByTestId("settings-modal");
    await root.getByRole("tab", { name: "Polish" }).click();
    await root.getByTestId("polish-server-missing").waitFor();
    polish.push(...(await keystrokeToPaint(page, root.getByLabel("Server program"))));
    await page.goto(`${base}/dictionary`);
    await page.waitForSelector('[data-testid="custom-terms"]');
    dictionary.push(...(await keystrokeToPaint(page, page.getByLabel("Add a word or phrase"))));
  }
  const [p, d] = [median(polish), median(dictionary)];
  console.log(`       keystroke to paint, median ms: polish ${p.toFixed(1)}, dictionary ${d.toFixed(1)}`);
  assert.ok(p < 2 * d + 10, `the polish server field lags: ${p.toFixed(1)} ms a key against ${d.toFixed(1)} ms`);
  assert.deepEqual(errors, []);
  await context.close();
});

// ---------------------------------------------------------------- main
async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  const server = http.createServer(serve);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    // launch() always starts Chromium on a new, empty temporary profile of its own.
  });
  const only = process.env.E2E_ONLY;
  let failed = 0;
  for (const { name, fn } of tests) {
    if (only && !name.includes(only)) continue;
    const started = Date.now();
    try {
      await fn();
      console.log(`  ok   ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      failed++;
      console.log(`  FAIL ${name}\n${String(error?.stack ?? error).replace(/^/gm, "       ")}`);
    }
  }
  await browser.close();
  server.close();
  console.log(failed ? `e2e: ${failed} failed` : `e2e: all ${tests.length} passed`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
