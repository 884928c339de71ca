import type { Reroute } from "@sveltejs/kit";

// The window opens the single page by its file name ("/index.html"); it shows the start route.
export const reroute: Reroute = ({ url }) => {
  if (url.pathname === "/index.html" || url.pathname === "/200.html") return "/";
};
