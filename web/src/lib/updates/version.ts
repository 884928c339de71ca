// Desktop versions: MAJOR.MINOR.PATCH, three decimal integers without leading zeros.

export type DesktopVersion = readonly [number, number, number];

const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;

export function parseDesktopVersion(value: string): DesktopVersion {
  const match = VERSION.exec(value);
  if (!match) throw new Error(`Version desktop invalide (format attendu MAJOR.MINOR.PATCH) : ${value}`);
  return [Number(match[1]), Number(match[2]), Number(match[3])];
}

export function compareDesktopVersions(a: string, b: string): number {
  const left = parseDesktopVersion(a);
  const right = parseDesktopVersion(b);
  for (let i = 0; i < 3; i++) if (left[i] !== right[i]) return left[i] < right[i] ? -1 : 1;
  return 0;
}

export function isDesktopVersionBelow(a: string, b: string): boolean {
  return compareDesktopVersions(a, b) < 0;
}
