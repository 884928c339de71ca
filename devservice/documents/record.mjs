// What a record export holds: the patient's saved fields and, per exported session, its title,
// date, notes and report, in the language and time zone the export asked for.
const TEXTS = {
  en: {
    patientRecord: "Patient record",
    sessionRecord: "Session record",
    identity: "Identity and contact details",
    firstName: "First name",
    lastName: "Last name",
    dateOfBirth: "Date of birth",
    sex: "Sex",
    email: "Email",
    phone: "Phone number",
    city: "City",
    address: "Address",
    misc: "Miscellaneous",
    summary: "Follow-up summary",
    currentSituation: "Current situation",
    recentProgress: "Recent progress",
    nextSteps: "Next steps",
    manualNotes: "Free-form notes",
    sessions: "Sessions",
    session: "Session",
    date: "Date",
    notes: "Session notes",
    concise: "Concise summary",
    detailed: "Detailed summary",
    topics: "Topics for the next session",
    noReport: "No report yet.",
    none: "—",
    exportedOn: "Exported on",
    sexes: { M: "Male", F: "Female", I: "Intersex", U: "Not specified" },
  },
  fr: {
    patientRecord: "Fiche patient",
    sessionRecord: "Fiche de séance",
    identity: "Identité et coordonnées",
    firstName: "Prénom",
    lastName: "Nom",
    dateOfBirth: "Date de naissance",
    sex: "Sexe",
    email: "Email",
    phone: "Numéro de téléphone",
    city: "Ville",
    address: "Adresse",
    misc: "Divers",
    summary: "Synthèse du suivi",
    currentSituation: "Situation actuelle",
    recentProgress: "Évolution récente",
    nextSteps: "Suite du suivi",
    manualNotes: "Notes libres",
    sessions: "Séances",
    session: "Séance",
    date: "Date",
    notes: "Notes de session",
    concise: "Résumé concis",
    detailed: "Résumé détaillé",
    topics: "Sujets pour la prochaine séance",
    noReport: "Aucun compte rendu pour le moment.",
    none: "—",
    exportedOn: "Exporté le",
    sexes: { M: "Homme", F: "Femme", I: "Intersexe", U: "Non renseigné" },
  },
};

// Markdown as plain reading text: headings and emphasis markers go, list marks become bullets.
export function plainText(markdown) {
  return String(markdown ?? "")
    .split(/\r?\n/)
    .map((line) =>
      line
        .replace(/^\s{0,3}#{1,6}\s+/, "")
        .replace(/^(\s*)[-*+]\s+/, "$1• ")
        .replace(/\*\*(.+?)\*\*|__(.+?)__/g, "$1$2")
        .replace(/(^|[^*])\*([^*\s][^*]*)\*/g, "$1$2"),
    )
    .join("\n")
    .trim();
}

function dateTime(iso, language, timeZone) {
  return new Intl.DateTimeFormat(language === "fr" ? "fr-FR" : "en-GB", { dateStyle: "long", timeStyle: "short", timeZone }).format(new Date(iso));
}

function birthDate(iso, language) {
  return new Intl.DateTimeFormat(language === "fr" ? "fr-FR" : "en-GB", { dateStyle: "long", timeZone: "UTC" }).format(new Date(`${iso}T00:00:00Z`));
}

function sessionBlocks(session, t, language, timeZone, headingStyle) {
  const out = [
    { style: headingStyle, text: session.title || t.session },
    { style: "muted", text: `${t.date}: ${dateTime(session.created_at, language, timeZone)}` },
    { style: "subheading", text: t.notes },
    { style: "text", text: plainText(session.notes?.content) || t.none },
  ];
  if (!session.report) out.push({ style: "muted", text: t.noReport });
  else {
    for (const [key, label] of [["concise_summary", t.concise], ["detailed_summary", t.detailed], ["next_session_topics", t.topics]]) {
      out.push({ style: "subheading", text: label }, { style: "text", text: plainText(session.report[key]) || t.none });
    }
  }
  return out;
}

/** The document of a patient file: blocks and a title. sessions: the chosen ones, oldest first. */
export function patientDocument(patient, sessions, { language, timeZone }) {
  const t = TEXTS[language] || TEXTS.en;
  const name = `${patient.first_name} ${patient.last_name}`.trim();
  const field = (label, value) => ({ style: "text", text: `${label}: ${value || t.none}` });
  const blocks = [
    { style: "title", text: `${t.patientRecord} — ${name}` },
    { style: "muted", text: `${t.exportedOn} ${dateTime(new Date().toISOString(), language, timeZone)}` },
    { style: "heading", text: t.identity },
    field(t.lastName, patient.last_name),
    field(t.firstName, patient.first_name),
    field(t.dateOfBirth, patient.date_of_birth && birthDate(patient.date_of_birth, language)),
    field(t.sex, patient.sex && t.sexes[patient.sex]),
    field(t.email, patient.email),
    field(t.phone, patient.phone_number),
    field(t.city, patient.city),
    field(t.address, patient.address),
    field(t.misc, patient.misc),
    { style: "heading", text: t.summary },
  ];
  const summary = patient.summary || {};
  blocks.push(
    { style: "subheading", text: t.currentSituation },
    { style: "text", text: summary.current_situation || t.none },
    { style: "subheading", text: t.recentProgress },
    { style: "text", text: summary.recent_evolution || t.none },
    { style: "subheading", text: t.nextSteps },
    { style: "text", text: summary.next_steps || t.none },
    { style: "heading", text: t.manualNotes },
    { style: "text", text: plainText(patient.manual_notes) || t.none },
  );
  if (sessions.length) {
    blocks.push({ style: "heading", text: t.sessions });
    for (const s of sessions) blocks.push(...sessionBlocks(s, t, language, timeZone, "subheading"));
  }
  return { title: `${t.patientRecord} — ${name}`, blocks };
}

/** The document of one session. */
export function sessionDocument(session, { language, timeZone }) {
  const t = TEXTS[language] || TEXTS.en;
  const who = session.patient ? ` — ${session.patient.first_name} ${session.patient.last_name}` : "";
  const blocks = [
    { style: "title", text: `${t.sessionRecord}${who}` },
    { style: "muted", text: `${t.exportedOn} ${dateTime(new Date().toISOString(), language, timeZone)}` },
    ...sessionBlocks(session, t, language, timeZone, "heading"),
  ];
  return { title: `${t.sessionRecord}${who}`, blocks };
}

// "sarvo-" then lower-case letters, digits, "-" and "_", then the extension; at most 100 characters.
export function exportFileName(parts, extension) {
  const slug = parts
    .map((p) =>
      String(p ?? "")
        .normalize("NFD")
        .replace(/[\u0300-\u036f]/g, "")
        .toLowerCase()
        .replace(/[^a-z0-9]+/g, "-")
        .replace(/^-+|-+$/g, ""),
    )
    .filter(Boolean)
    .join("-")
    .slice(0, 100 - "sarvo-".length - extension.length - 1)
    .replace(/-+$/, "");
  return `sarvo-${slug || "export"}.${extension}`;
}
