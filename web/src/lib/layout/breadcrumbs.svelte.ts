// The breadcrumbs of the application header: each page declares its own trail.

export interface Crumb {
  label: string;
  href?: string;
}

interface Declaration {
  items: Crumb[];
}

class BreadcrumbTrail {
  #current = $state.raw<Declaration | null>(null);

  get items(): Crumb[] {
    return this.#current?.items ?? [];
  }

  set(declaration: Declaration): void {
    this.#current = declaration;
  }

  clear(declaration: Declaration): void {
    if (this.#current === declaration) this.#current = null;
  }
}

export const breadcrumbTrail = new BreadcrumbTrail();

/** Declares the calling page's trail for as long as the page is shown; call while it initialises. */
export function declareBreadcrumbs(items: () => Crumb[]): void {
  $effect(() => {
    const declaration = { items: items() };
    breadcrumbTrail.set(declaration);
    return () => breadcrumbTrail.clear(declaration);
  });
}

/** A name cut to `max` characters: longer ones keep their first characters, trimmed, then "…". */
export function cutLabel(text: string, max = 20): string {
  const chars = [...text];
  if (chars.length <= max) return text;
  return `${chars.slice(0, max).join("").trimEnd()}…`;
}
