import { describe, expect, it } from "vitest";
import { filledBars, languageChip, replacementModel, sortSpeechModels } from "../../src/main/pages/localai/modelList";
import type { ModelInfo } from "../../src/shared/types";

const model = (name: string, speed: number, accuracy: number, downloaded = false): ModelInfo => ({
  name,
  engine: "x",
  display_name: name,
  size_mb: 1,
  downloaded,
  speed_score: speed,
  accuracy_score: accuracy,
  languages: [],
  filename: "",
});

describe("local AI model list", () => {
  it("sorts by speed plus accuracy, ties keep their order", () => {
    const sorted = sortSpeechModels([model("a", 5, 5), model("b", 9, 9), model("c", 6, 4), model("d", 1, 1)]);
    expect(sorted.map((m) => m.name)).toEqual(["b", "a", "c", "d"]);
  });

  it("moves the setting to the first downloaded model only when needed", () => {
    const list = [model("a", 9, 9), model("b", 5, 5, true), model("c", 1, 1, true)];
    expect(replacementModel(list, "a")).toBe("b");
    expect(replacementModel(list, "c")).toBeNull();
    expect(replacementModel([model("a", 1, 1)], "x")).toBeNull();
  });

  it("names interface languages and capitalises other codes", () => {
    expect(languageChip("zh")).toEqual({ key: "localAi.language.zh" });
    expect(languageChip("EN")).toEqual({ key: "localAi.language.en" });
    expect(languageChip("yue")).toEqual({ text: "YUE" });
  });

  it.each([
    [0, 0],
    [9, 5],
    [7, 4],
    [10, 5],
  ])("score %i fills %i bars", (score, bars) => expect(filledBars(score)).toBe(bars));
});
