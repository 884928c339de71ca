import { DropdownMenu } from "bits-ui";

export { default as Content } from "./Content.svelte";
export { default as Item } from "./Item.svelte";
export { default as Separator } from "./Separator.svelte";
export const Root = DropdownMenu.Root;
export const Trigger = DropdownMenu.Trigger;
