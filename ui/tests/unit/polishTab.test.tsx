import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import "../../src/shared/i18n";
import { ConfirmProvider } from "../../src/main/components/Confirm";
import { PolishTab } from "../../src/main/pages/localai/PolishTab";
import { formatMemory } from "../../src/main/pages/localai/polishModels";
import { SettingsProvider } from "../../src/main/settings/SettingsProvider";
import { installBridge } from "./mockBridge";

const compat = (level: string, code: string, device: number | null = 16384) => ({
  level,
  code,
  minimum_memory_mb: 8192,
  recommended_memory_mb: 1536,
  device_memory_mb: device,
  logical_cpu_count: 4,
});

function rows() {
  return [
    { id: "a", name: "Alpha", size: "0.5 GB", downloaded: false, compatibility: compat("smooth", "ok") },
    { id: "b", name: "Beta", size: "1.2 GB", downloaded: true, compatibility: compat("limited", "cpu_threads_low") },
    { id: "c", name: "Gamma", size: "2.0 GB", downloaded: true, compatibility: compat("unsupported", "memory_below_minimum", 1536) },
    { id: "d", name: "Delta", size: "9 GB", downloaded: false, compatibility: compat("limited", "memory_unknown", null) },
  ];
}

function renderTab(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const bridge = installBridge({ get_settings: () => ({ polish_model: "" }), update_settings: () => null, ...handlers });
  render(
    <SettingsProvider>
      <ConfirmProvider>
        <PolishTab />
      </ConfirmProvider>
    </SettingsProvider>,
  );
  const settingsWrites = () => bridge.calls.filter((c) => c.cmd === "update_settings").map((c) => c.args.value);
  return { bridge, settingsWrites };
}

describe("PolishTab", () => {
  it("formats memory as the device warnings write it", () => {
    expect(formatMemory(16384, "?")).toBe("16GB");
    expect(formatMemory(1536, "?")).toBe("1.5GB");
    expect(formatMemory(512, "?")).toBe("512MB");
    expect(formatMemory(null, "unknown memory")).toBe("unknown memory");
  });

  it("selects the first downloaded model, tags device warnings and shows the messages", async () => {
    const { settingsWrites } = renderTab({ get_polish_models: () => rows() });
    await waitFor(() => expect(settingsWrites()).toEqual(["b"]), { timeout: 5000 });
    const options = within(screen.getByTestId("polish-select")).getAllByRole("option").map((o) => o.textContent);
    expect(options).toEqual(["Beta · 1.2 GB · Device warning", "Gamma · 2.0 GB · Device warning"]);
    const gamma = document.querySelector('[data-polish-model="c"]')!;
    expect(gamma.textContent).toContain("This device has 1.5GB RAM. This model needs at least 8GB RAM and may fail or crash.");
    expect(gamma.querySelector(".polish-compat--error")).not.toBeNull();
    expect(document.querySelector('[data-polish-model="d"]')!.textContent).toContain(
      "Device memory could not be detected. 1.5GB RAM is recommended for smooth local polish.",
    );
    expect(document.querySelector('[data-polish-model="a"] .polish-compat')).toBeNull();
  });

  it("disables other downloads while one runs and follows its progress", async () => {
    const { bridge } = renderTab({
      get_polish_models: () => rows(),
      download_polish_model_by_id: () => new Promise(() => {}),
      cancel_polish_download: () => null,
    });
    await waitFor(() => expect(document.querySelector('[data-polish-model="a"] button')).not.toBeNull(), { timeout: 5000 });
    fireEvent.click(within(document.querySelector('[data-polish-model="a"]') as HTMLElement).getByText("Download"));
    act(() => bridge.emit("polish-model-download-progress", { model_id: "a", progress: 42, downloaded: 42, total: 100 }));
    const alpha = document.querySelector('[data-polish-model="a"]') as HTMLElement;
    expect(alpha.textContent).toContain("42%");
    expect(within(alpha).getByText("Cancel")).toBeTruthy();
    expect((within(document.querySelector('[data-polish-model="d"]') as HTMLElement).getByText("Download") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(alpha).getByText("Cancel"));
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === "cancel_polish_download" && c.args.modelId === "a")).toBe(true));
  });

  it("deleting the selected model selects another downloaded one", async () => {
    const { settingsWrites } = renderTab({ get_polish_models: () => rows(), delete_polish_model_by_id: () => null });
    await waitFor(() => expect(settingsWrites()).toEqual(["b"]), { timeout: 5000 });
    fireEvent.click(within(document.querySelector('[data-polish-model="b"]') as HTMLElement).getByText("Delete"));
    const dialog = await screen.findByRole("dialog");
    expect(dialog.textContent).toContain("Are you sure you want to delete this polish model? This action cannot be undone.");
    fireEvent.click(within(dialog).getByText("Delete"));
    await waitFor(() => expect(settingsWrites()).toEqual(["b", "c"]), { timeout: 5000 });
  });
});
