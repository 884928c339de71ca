// Whether a dialog was ever opened: an owner that mounts its dialog only from then on keeps the
// dialog's machinery (its state, focus scope, layers and portal) out of the page until it is first
// wanted. Only for a dialog inside no other dialog: a nested one tells its parent when it opens,
// which it would not do when it is mounted open.
export function openedOnce(isOpen: () => boolean): { readonly current: boolean } {
  let opened = false;
  const current = $derived(opened || (opened = isOpen()));
  return {
    get current() {
      return current;
    },
  };
}
