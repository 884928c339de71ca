// Where the focus goes when a dialog closes: back to what had it when the dialog opened, or to
// `returnFocus()` when the owner names another control (the one that replaced the opener).
export function focusReturn(isOpen: () => boolean, returnFocus: () => (() => HTMLElement | null | undefined) | undefined) {
  let opener: Element | null = null;
  $effect.pre(() => {
    if (isOpen()) opener = document.activeElement;
  });
  return (event: Event): void => {
    event.preventDefault();
    const target = returnFocus()?.() ?? (opener instanceof HTMLElement && opener.isConnected ? opener : null);
    opener = null;
    target?.focus();
  };
}
