// The archive tree: one block per loaded archive with its folders. Every
// folder level is drawn; only archives collapse.
import { useMemo } from "preact/hooks";
import { withThousands } from "../model/dates";
import { folderIcon, folderLabel, rootNode } from "../model/folders";
import type { ArchiveRecord, FolderNode } from "../model/types";
import type { MainState, MainWindow } from "../store/main_window";
import { ChevronDown, ChevronRight } from "./glyphs";

function FolderRow(props: { node: FolderNode; archive: string; depth: number; state: MainState; win: MainWindow }) {
  const { node, archive, depth, state, win } = props;
  const selected = node.id === state.selectedFolder && archive === state.selectedArchive;
  return (
    <>
      <div
        class={`folder-row ${selected ? "is-selected" : ""}`}
        style={{ paddingLeft: `${(depth + 1) * 16 + 16}px` }}
        role="treeitem"
        aria-selected={selected}
        data-folder-id={node.id}
        onClick={() => win.openFolderFromTree(node.id, archive)}
      >
        <span class="folder-chevron">{node.children.length ? <ChevronDown size={10} /> : null}</span>
        <img class="folder-icon" src={folderIcon(node.name)} alt="" />
        <span class="folder-name">{folderLabel(node, archive, depth)}</span>
        {node.count > 0 ? <span class="folder-count">{withThousands(node.count)}</span> : null}
      </div>
      {node.children.map((child) => (
        <FolderRow key={child.id} node={child} archive={archive} depth={depth + 1} state={state} win={win} />
      ))}
    </>
  );
}

function ArchiveBlock({ archive, state, win }: { archive: ArchiveRecord; state: MainState; win: MainWindow }) {
  const root = rootNode(archive);
  return (
    <div class="archive-block" role="group" aria-label={archive.name}>
      <div
        class={`archive-row ${archive.id === state.selectedArchive ? "is-current" : ""}`}
        title={archive.id}
        onClick={() => win.toggleArchive(archive.id)}
      >
        {archive.expanded ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        <img src="/folders/archive.svg" alt="" />
        <span class="archive-name">{archive.name}</span>
      </div>
      {archive.expanded ? (
        <>
          {root ? <FolderRow node={root} archive={archive.id} depth={0} state={state} win={win} /> : null}
          {archive.folders.map((node) => (
            <FolderRow key={node.id} node={node} archive={archive.id} depth={0} state={state} win={win} />
          ))}
        </>
      ) : null}
    </div>
  );
}

export function ArchiveTree({ state, win }: { state: MainState; win: MainWindow }) {
  // The tree changes only with the archives and the selection; other redraws
  // (streamed rows, the status toast) reuse the same elements untouched.
  return useMemo(
    () => (
      <nav class="archive-tree" role="tree" aria-label="Outlook Archives">
        <div class="pane-header">Outlook Archives (PST / OST)</div>
        {state.archives.map((a) => (
          <ArchiveBlock key={a.id} archive={a} state={state} win={win} />
        ))}
      </nav>
    ),
    [state.archives, state.selectedArchive, state.selectedFolder, win],
  );
}
