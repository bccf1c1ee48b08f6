// The archive list and the folder merge of the streamed folder records.
//
// Records arrive parents first (the engine walks the tree in pre-order), so
// each record finds its parent through an index of the archive's folders by
// id: merging n records costs O(n), however deep or wide the tree.
import { PLACEHOLDER_ROOT, type ArchiveRecord, type FolderNode } from "./types";

// Index of one archive's folders by id, keyed by the archive's top-level
// array (a record copied with its folders keeps its index).
const indexes = new WeakMap<FolderNode[], Map<string, FolderNode>>();

function indexOf(folders: FolderNode[]): Map<string, FolderNode> {
  let index = indexes.get(folders);
  if (!index) {
    index = new Map();
    const stack = [...folders];
    while (stack.length) {
      const node = stack.pop()!;
      if (!index.has(node.id)) index.set(node.id, node);
      stack.push(...node.children);
    }
    indexes.set(folders, index);
  }
  return index;
}

export interface FolderRecordPair {
  path: string;
  folder: any;
}

// Merges the pairs in order into a new archive list (records that changed are
// copied; folder nodes are extended in place).
export function mergeFolders(archives: ArchiveRecord[], pairs: FolderRecordPair[]): ArchiveRecord[] {
  if (pairs.length === 0) return archives;
  const list = archives.slice();
  const position = new Map<string, number>();
  list.forEach((a, i) => {
    if (!position.has(a.id)) position.set(a.id, i);
  });
  const copied = new Set<number>();
  const editable = (i: number): ArchiveRecord => {
    if (!copied.has(i)) {
      list[i] = { ...list[i] };
      copied.add(i);
    }
    return list[i];
  };

  for (const { path, folder } of pairs) {
    if (!path || !folder || typeof folder !== "object") continue;
    const entryId = typeof folder.entry_id === "string" ? folder.entry_id : "";
    const name = typeof folder.name === "string" ? folder.name : "";
    const at = position.get(path);
    if (folder.is_root === true) {
      const rootCount = typeof folder.count === "number" ? folder.count : 0;
      if (at === undefined) {
        const record: ArchiveRecord = { id: path, name, rootId: entryId, expanded: list.length === 0, folders: [], rootCount };
        position.set(path, list.length);
        copied.add(list.length);
        list.push(record);
      } else {
        const record = editable(at);
        record.name = name;
        record.rootId = entryId;
        record.rootCount = rootCount;
      }
      continue;
    }
    if (at === undefined) continue;
    const record = editable(at);
    const index = indexOf(record.folders);
    if (index.has(entryId)) continue;
    const node: FolderNode = {
      id: entryId,
      name,
      count: typeof folder.count === "number" ? folder.count : 0,
      children: [],
    };
    if (folder.parent_id === record.rootId) {
      record.folders.push(node);
    } else {
      const parent = index.get(folder.parent_id);
      if (!parent) continue;  // parents come first; an orphan is dropped
      parent.children.push(node);
    }
    index.set(entryId, node);
  }
  return list;
}

export function isPlaceholder(a: ArchiveRecord): boolean {
  return a.rootId === PLACEHOLDER_ROOT;
}

// The archives the panes offer: placeholders without folders are left out.
export function shownArchives(archives: ArchiveRecord[]): ArchiveRecord[] {
  return archives.filter((a) => !(isPlaceholder(a) && a.folders.length === 0));
}

export function activeArchive(archives: ArchiveRecord[], selected: string | null): ArchiveRecord | null {
  const shown = shownArchives(archives);
  return shown.find((a) => a.id === selected) ?? shown[0] ?? null;
}

export const ROOT_FOLDER_NAME = "Root Folder";

// The row of an archive's root folder, shown only when items live there.
export function rootNode(a: ArchiveRecord): FolderNode | null {
  return a.rootCount && a.rootCount > 0 && a.rootId !== PLACEHOLDER_ROOT
    ? { id: a.rootId, name: ROOT_FOLDER_NAME, count: a.rootCount, children: [] }
    : null;
}

// The first node with the id, depth first over every archive's tree.
export function findFolderNode(archives: ArchiveRecord[], id: string | null): FolderNode | null {
  if (id === null) return null;
  for (const a of archives) {
    if (a.rootId === id) {
      const root = rootNode(a);
      if (root) return root;
    }
    const stack = a.folders.slice().reverse();
    while (stack.length) {
      const node = stack.pop()!;
      if (node.id === id) return node;
      for (let i = node.children.length - 1; i >= 0; i--) stack.push(node.children[i]);
    }
  }
  return null;
}

// The last component of a path, split at both separators.
export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

const FOLDER_ICONS: Array<[(n: string) => boolean, string]> = [
  [(n) => n === "inbox", "inbox"],
  [(n) => n === "outbox", "outbox"],
  [(n) => n === "sent items" || n === "sent", "sent"],
  [(n) => n === "drafts", "drafts"],
  [(n) => n === "deleted items" || n === "trash" || n === "bin", "trash"],
  [(n) => n.includes("junk") || n.includes("spam"), "junk"],
  [(n) => n === "calendar", "calendar"],
  [(n) => n === "contacts" || n === "people" || n.includes("suggested contacts"), "contacts"],
  [(n) => n === "tasks" || n === "to-do", "tasks"],
  [(n) => n === "notes", "notes"],
  [(n) => n === "journal", "journal"],
  [(n) => n.includes("rss") || n.includes("news feed"), "rss"],
];

export function folderIcon(name: string): string {
  const n = name.trim().toLowerCase();
  for (const [test, icon] of FOLDER_ICONS) if (test(n)) return `/folders/${icon}.svg`;
  return "/folders/folder.svg";
}

// The name a folder row shows: a top-level "Top of Personal Folders" stands
// for the archive itself.
export function folderLabel(node: FolderNode, archivePath: string, depth: number): string {
  if (depth === 0 && node.name === "Top of Personal Folders") return lastPathComponent(archivePath);
  return node.name;
}
