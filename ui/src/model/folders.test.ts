import { describe, expect, it } from "vitest";
import { activeArchive, findFolderNode, folderIcon, folderLabel, mergeFolders, rootNode, shownArchives } from "./folders";
import type { ArchiveRecord } from "./types";

const root = (name: string, id = "R") => ({ is_root: true, name, entry_id: id, parent_id: "ROOT", count: 0 });
const folder = (id: string, parent: string, name = id, count = 0) => ({ is_root: false, entry_id: id, parent_id: parent, name, count });
const names = (a: ArchiveRecord) => a.folders.map((f) => `${f.name}(${f.children.map((c) => c.name).join(",")})`);

describe("folder merge", () => {
  it("builds the tree from parents-first records and skips what it cannot place", () => {
    let list = mergeFolders([], [
      { path: "a.pst", folder: root("a.pst") },
      { path: "a.pst", folder: folder("1", "R", "Inbox", 3) },
      { path: "a.pst", folder: folder("2", "1", "Sub") },
      { path: "a.pst", folder: folder("2", "1", "Sub again") },  // same id: not twice
      { path: "a.pst", folder: folder("9", "missing", "Orphan") },  // parent unknown: dropped
      { path: "b.pst", folder: folder("x", "R", "No archive") },  // archive unknown: dropped
      { path: "", folder: root("nameless") },
      { path: "a.pst", folder: null },
    ]);
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ id: "a.pst", name: "a.pst", rootId: "R", expanded: true });
    expect(names(list[0])).toEqual(["Inbox(Sub)"]);
    expect(list[0].folders[0].count).toBe(3);

    // A second archive starts collapsed; a later batch extends a deep node.
    list = mergeFolders(list, [{ path: "b.pst", folder: root("b.pst", "S") }, { path: "a.pst", folder: folder("3", "2", "Deep") }]);
    expect(list.map((a) => [a.id, a.expanded])).toEqual([["a.pst", true], ["b.pst", false]]);
    expect(findFolderNode(list, "3")?.name).toBe("Deep");
  });

  it("ends a placeholder with the root record and keeps what the record had", () => {
    const placeholder: ArchiveRecord = { id: "a.pst", name: "a.pst", rootId: "temp_loading", expanded: true, folders: [], isCorrupt: true, scanMode: "deep" };
    let list = mergeFolders([placeholder], [{ path: "a.pst", folder: root("a.pst", "R") }, { path: "a.pst", folder: folder("1", "R") }]);
    expect(list[0]).toMatchObject({ rootId: "R", isCorrupt: true, scanMode: "deep", expanded: true });
    list = mergeFolders(list, [{ path: "a.pst", folder: root("renamed.pst", "R") }]);
    expect(list[0].name).toBe("renamed.pst");
    expect(names(list[0])).toEqual(["1()"]);
    expect(placeholder.rootId).toBe("temp_loading");  // the old record is not changed
  });

  it("is linear in the folder count (a 200,000-deep chain merges at once)", () => {
    const pairs = [{ path: "p", folder: root("p") }];
    for (let i = 0; i < 200_000; i++) pairs.push({ path: "p", folder: folder(`f${i}`, i === 0 ? "R" : `f${i - 1}`) });
    const list = mergeFolders([], pairs);
    let depth = 0;
    for (let n = list[0].folders[0]; n; n = n.children[0]) depth++;
    expect(depth).toBe(200_000);
  });

  it("keeps the items of the root folder reachable", () => {
    const list = mergeFolders([], [{ path: "r.pst", folder: { ...root("r.pst"), count: 2 } }, { path: "q.pst", folder: root("q.pst", "Q") }]);
    expect(rootNode(list[0])).toEqual({ id: "R", name: "Root Folder", count: 2, children: [] });
    expect(findFolderNode(list, "R")?.name).toBe("Root Folder");
    expect(rootNode(list[1])).toBeNull();
  });

  it("hides placeholders without folders and picks the active archive", () => {
    const a: ArchiveRecord = { id: "a", name: "a", rootId: "temp_loading", expanded: true, folders: [] };
    const b: ArchiveRecord = { id: "b", name: "b", rootId: "R", expanded: false, folders: [] };
    expect(shownArchives([a, b]).map((x) => x.id)).toEqual(["b"]);
    expect(activeArchive([a, b], "a")?.id).toBe("b");
    expect(activeArchive([a, b], null)?.id).toBe("b");
    expect(activeArchive([a], "a")).toBeNull();
  });
});

describe("folder rows", () => {
  it.each([
    ["Sent", "sent"], [" SENT ITEMS ", "sent"], ["Sent Items", "sent"], ["Deleted Items", "trash"], ["Bin", "trash"],
    ["Junk E-mail", "junk"], ["Spam", "junk"], ["News Feed", "rss"], ["RSS Subscriptions", "rss"], ["Archive", "folder"],
    ["Inbox", "inbox"], ["Suggested Contacts", "contacts"], ["People", "contacts"], ["To-Do", "tasks"], ["Calendar", "calendar"],
  ])("%s gets the %s icon", (name, icon) => expect(folderIcon(name)).toBe(`/folders/${icon}.svg`));

  it("shows a top-level Top of Personal Folders as the archive's file name", () => {
    const node = { id: "1", name: "Top of Personal Folders", count: 0, children: [] };
    expect(folderLabel(node, "C:\\mail\\old.pst", 0)).toBe("old.pst");
    expect(folderLabel(node, "/home/u/old.pst", 0)).toBe("old.pst");
    expect(folderLabel(node, "/home/u/old.pst", 1)).toBe("Top of Personal Folders");
  });
});
