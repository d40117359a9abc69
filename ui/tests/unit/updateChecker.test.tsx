import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../../src/shared/i18n";
import { UpdateChecker } from "../../src/main/pages/UpdateChecker";
import { installBridge } from "./mockBridge";

vi.mock("../../src/main/components/toast", () => ({ showError: vi.fn(), showSuccess: vi.fn(), showInfo: vi.fn() }));
import { showError } from "../../src/main/components/toast";

function json(body: string, status = 200) {
  return new Response(body, { status, headers: { "content-type": "application/json" } });
}

describe("UpdateChecker", () => {
  beforeEach(() => {
    vi.mocked(showError).mockClear();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ["an HTTP error", () => Promise.resolve(json("gone", 503)), "Failed to check for updates: HTTP 503"],
    ["no connection", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to check for updates: the update server could not be reached"],
    ["a body that is not JSON", () => Promise.resolve(json("<html>")), "Failed to check for updates: the update information is not valid"],
    ["a JSON null", () => Promise.resolve(json("null")), "Failed to check for updates: the update information is not valid"],
    [
      "a long multi-line reason",
      () => Promise.reject(new Error(`bad\n${"x".repeat(500)}`)),
      `Failed to check for updates: bad ${"x".repeat(155)}…`,
    ],
  ])("says why the check failed: %s", async (_what, answer, expected) => {
    installBridge({ "plugin:app|version": () => "1.2.0" });
    vi.spyOn(globalThis, "fetch").mockImplementation(answer as () => Promise<Response>);
    render(<UpdateChecker />);
    await waitFor(() => expect(screen.getByTestId("update-status").textContent).toBe(expected));
  });

  it("shows why the download link did not open", async () => {
    installBridge({
      "plugin:app|version": () => "1.2.0",
      "plugin:shell|open": () => {
        throw "Could not open the link: no program to open it with";
      },
    });
    vi.spyOn(globalThis, "fetch").mockResolvedValue(json(JSON.stringify({ version: "1.3.0", url: "https://example.invalid/dl" })));
    render(<UpdateChecker />);
    fireEvent.click(await screen.findByRole("button", { name: /Download/ }));
    await waitFor(() => expect(showError).toHaveBeenCalledWith("Could not open the link: no program to open it with"));
  });
});
