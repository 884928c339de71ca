// The patient form, with its date field and select, is a chunk of its own: the dashboard's boot
// neither loads nor runs it. A dialog that shows the form asks for it as it opens, and the buttons
// that open one already when the pointer or the focus reaches them, so that it is there by the
// time the dialog shows.
import type PatientForm from "./PatientForm.svelte";

let component = $state<typeof PatientForm | null>(null);
let loading: Promise<void> | null = null;

export function loadPatientForm(): void {
  loading ??= import("./PatientForm.svelte").then(
    (module) => {
      component = module.default;
    },
    (error: unknown) => {
      // Asked for again by the next dialog or button.
      loading = null;
      console.error("The patient form did not load:", error);
    },
  );
}

/** The form once loaded, else null. */
export const patientForm = {
  get component(): typeof PatientForm | null {
    return component;
  },
};
