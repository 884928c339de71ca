import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

// One catalogue file per feature and language: messages/<feature>/<locale>.json.
const files = import.meta.glob<Record<string, string>>("../../messages/*/*.json", { eager: true, import: "default" });

const params = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const keys = (o: object) => Object.keys(o).filter((k) => k !== "$schema").sort();

function catalogue(): Map<string, Record<string, Record<string, string>>> {
  const features = new Map<string, Record<string, Record<string, string>>>();
  for (const [file, messages] of Object.entries(files)) {
    const [, feature, locale] = /messages\/([^/]+)\/([^/]+)\.json$/.exec(file) ?? [];
    features.set(feature, { ...features.get(feature), [locale]: messages });
  }
  return features;
}

describe("message catalogue", () => {
  it("has every message of every feature in English and French with the same parameters", () => {
    const features = catalogue();
    expect(features.size).toBeGreaterThan(1);
    for (const [feature, { en, fr, ...others }] of features) {
      expect(Object.keys(others), feature).toEqual([]);
      expect(en, `${feature}/en.json`).toBeDefined();
      expect(fr, `${feature}/fr.json`).toBeDefined();
      expect(keys(fr), feature).toEqual(keys(en));
      for (const key of keys(en)) {
        expect(fr[key].trim(), key).not.toBe("");
        expect(params(fr[key]), key).toEqual(params(en[key]));
      }
    }
  });

  it("names each message in one feature only, and the project reads every feature's files", () => {
    const owner = new Map<string, string>();
    for (const [feature, { en }] of catalogue()) {
      for (const key of keys(en)) {
        expect(owner.get(key), `${key} in ${feature}`).toBeUndefined();
        owner.set(key, feature);
      }
    }
    const settings = JSON.parse(fs.readFileSync(path.resolve("project.inlang/settings.json"), "utf8"));
    const patterns: string[] = settings["plugin.inlang.messageFormat"].pathPattern;
    expect([...patterns].sort()).toEqual([...catalogue().keys()].map((f) => `./messages/${f}/{locale}.json`).sort());
  });
});
