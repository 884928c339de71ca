import { Popover } from "bits-ui";

export { default as Content } from "./Content.svelte";
export const Root = Popover.Root;
export const Trigger = Popover.Trigger;
export const Close = Popover.Close;
