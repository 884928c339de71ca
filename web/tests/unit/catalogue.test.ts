import { describe, expect, it } from "vitest";
import en from "../../messages/en.json";
import fr from "../../messages/fr.json";

const params = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("message catalogue", () => {
  it("has every message in English and French with the same parameters", () => {
    const keys = (o: object) => Object.keys(o).filter((k) => k !== "$schema").sort();
    expect(keys(fr)).toEqual(keys(en));
    for (const key of keys(en)) {
      const english = (en as Record<string, string>)[key];
      const french = (fr as Record<string, string>)[key];
      expect(french.trim(), key).not.toBe("");
      expect(params(french), key).toEqual(params(english));
    }
  });
});
