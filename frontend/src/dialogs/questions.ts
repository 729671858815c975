// What the page asks in its dialogs and menus: made by the commands
// (operations/useCommands.ts), shown by the dialogs of this folder.

export interface NameQuestion {
  title: string;
  label: string; // the field's label
  initial: string;
  action: string; // the button
  submit(name: string): Promise<string | null>; // an error to show, or null when done
}

export interface MoveQuestion {
  what: string; // "“a.txt”", "3 items"
  from: string; // the folder they are in
  folders: string[]; // moved folders: no target inside one of them
}

export interface MenuItem {
  id: string;
  label: string;
  danger?: boolean;
  run(): void;
}

export interface MenuAt {
  x: number;
  y: number;
  label: string; // "Actions for a.txt"
  items: MenuItem[];
}
