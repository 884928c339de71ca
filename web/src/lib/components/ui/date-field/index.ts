export { default as DateField } from "./DateField.svelte";
export { partOrder, partsOf, readDate, type DatePart, type DateParts, type DateReading } from "./parts";
