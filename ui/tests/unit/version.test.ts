import { describe, expect, it } from "vitest";
import { compareVersionStrings, isNewerVersion, isValidVersion } from "../../src/main/lib/version";

describe("isNewerVersion", () => {
  it.each([
    ["1.1.10", "1.1.2", true], // numeric, not text comparison
    ["1.2.0-beta.1", "1.2.0", false], // a pre-release sorts below its release
    ["1.2.0", "1.2.0-beta.1", true],
    ["v1.3.0", "1.2.9", true],
    ["1.2.0", "1.2.0", false],
    ["1.2", "1.2.0", false], // a missing part counts as 0
    ["1.2.0.1", "1.2.0", true], // fourth part
    ["1.2.0-beta.10", "1.2.0-beta.9", true], // pre-release groups compare numerically
    ["1.2.0-rc.1", "1.2.0-beta.5", true], // and as text when not numbers
    ["1.2.0+build.7", "1.2.0", false], // build metadata is ignored
    ["1.x", "1.9.9", false], // a wildcard equals anything
    ["latest", "1.0.0", false], // invalid on either side: never newer
    ["2.0.0", "dev", false],
  ])("%s over %s → %s", (latest, current, expected) => {
    expect(isNewerVersion(latest, current)).toBe(expected);
  });
});

describe("isValidVersion", () => {
  it.each([
    ["1", true],
    ["v1.2.3", true],
    ["V1.2.3-alpha.1+exp.sha.5114f85", true],
    ["1.2.3.4", true],
    ["1.X.*", true],
    [">=1.2.3", false], // must begin with v or a digit
    ["1.2-beta", false], // pre-release without a patch part
    ["1.2+build", false],
    ["1.2.3-", false],
    ["latest", false],
    ["", false],
  ])("%s → %s", (version, expected) => {
    expect(isValidVersion(version)).toBe(expected);
  });

  it("orders versions consistently", () => {
    const sorted = ["1.10.0", "1.2.0-beta.2", "1.2.0", "0.9.9", "1.2.0-alpha"].sort(compareVersionStrings);
    expect(sorted).toEqual(["0.9.9", "1.2.0-alpha", "1.2.0-beta.2", "1.2.0", "1.10.0"]);
  });
});
