// What a row or the toolbar offers, as lists: a new command is one more entry
// where App builds these lists, not a new prop threaded through the views.
import type { IconName } from '../shared/icons';
import type { Row } from '../shared/tree';

export interface RowAction {
  id: string;
  label(row: Row): string; // the accessible name, e.g. "Delete a.txt"
  title: string; // the tooltip
  icon: IconName;
  danger?: boolean;
  applies?(row: Row): boolean; // shown on this row? (all rows when absent)
  run(row: Row): void;
}

// Commands on the checked rows, shown in the toolbar while some are checked.
export interface SelectionAction {
  id: string;
  label: string;
  icon?: IconName;
  danger?: boolean;
  run(): void;
}
