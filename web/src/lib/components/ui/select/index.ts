export { default as Select, type SelectItem } from "./Select.svelte";
