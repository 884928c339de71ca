export { default as AlertDialog } from "./AlertDialog.svelte";
