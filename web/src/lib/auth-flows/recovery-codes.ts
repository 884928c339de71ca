// The recovery codes' plain-text file.

import { m } from "$lib/paraglide/messages";

export const RECOVERY_CODES_FILE_NAME = "sarvo-recovery-codes.txt";

type Locale = "en" | "fr";

/** The file's lines in the interface locale: header, date, a blank line, the rule, a blank line, the codes. */
export function recoveryCodesFileText(codes: readonly string[], locale: Locale, today: Date = new Date()): string {
  const date = today.toLocaleDateString(locale);
  const lines = [
    m.auth_mfa_setup_file_title({}, { locale }),
    m.auth_mfa_setup_file_generated({ date }, { locale }),
    "",
    m.auth_mfa_setup_file_single_use({}, { locale }),
    "",
    ...codes,
  ];
  return `${lines.join("\n")}\n`;
}

/** Offers the text as a download of a plain-text file. */
export function downloadTextFile(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.rel = "noopener";
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The address stays valid a while: some engines read the blob only after the click's task.
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}
