// The message list: one page of the selected folder (or the search results)
// after the read tab, the filter and the sort, drawn as a virtual list of
// fixed-height rows.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { withThousands } from "../model/dates";
import { findFolderNode } from "../model/folders";
import {
  PAGE_SIZE,
  READ_TABS,
  ROW_HEIGHT,
  SORTS,
  countLabel,
  emptyNote,
  pageCount,
  parsePageInput,
  shownRows,
  sortShortLabel,
  visibleRange,
} from "../model/listing";
import type { MessageRow } from "../model/types";
import type { MainState, MainWindow } from "../store/main_window";
import { Check, ChevronDown, Paperclip, Spinner } from "./glyphs";

function Row({ row, selected, onOpen }: { row: MessageRow; selected: boolean; onOpen: (id: string) => void }) {
  const unread = row.is_read === false;
  return (
    <div
      class={`message-row ${selected ? "is-selected" : ""} ${unread ? "is-unread" : ""}`}
      role="option"
      aria-selected={selected}
      data-entry-id={row.id}
      onClick={() => onOpen(row.id)}
    >
      <div class="message-line">
        {unread ? <span class="unread-dot" title="Unread" /> : null}
        <span class="message-from">{row.from}</span>
        <span class="message-date">{row.date}</span>
      </div>
      <div class="message-line">
        {row.has_attachments ? <Paperclip size={11} class="message-clip" /> : null}
        <span class="message-subject">{row.subject}</span>
      </div>
    </div>
  );
}

function VirtualList({ rows, selected, onOpen, reset }: { rows: MessageRow[]; selected: string | null; onOpen: (id: string) => void; reset: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const frame = useRef(0);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setHeight(el.clientHeight || 600);
    const observer = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    if (ref.current) ref.current.scrollTop = 0;
    setScrollTop(0);
  }, [reset]);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const onScroll = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (ref.current) setScrollTop(ref.current.scrollTop);
    });
  };

  // Up and Down open the previous and next row, keeping it in view.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const at = rows.findIndex((r) => r.id === selected);
    const next = Math.min(rows.length - 1, Math.max(0, at < 0 ? 0 : at + (e.key === "ArrowDown" ? 1 : -1)));
    if (next < 0 || next === at) return;
    onOpen(rows[next].id);
    const el = ref.current;
    if (!el) return;
    const top = next * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  };

  const { start, end } = visibleRange(rows.length, scrollTop, height);
  const drawn = rows.slice(start, end);
  return (
    <div class="message-scroll" ref={ref} onScroll={onScroll} onKeyDown={onKeyDown} tabIndex={0} role="listbox" aria-label="Messages">
      <div class="message-inner" style={{ height: `${rows.length * ROW_HEIGHT}px` }}>
        <div class="message-window" style={{ transform: `translateY(${start * ROW_HEIGHT}px)` }}>
          {drawn.map((row) => (
            <Row key={row.id} row={row} selected={row.id === selected} onOpen={onOpen} />
          ))}
        </div>
      </div>
    </div>
  );
}

function SortMenu({ state, win }: { state: MainState; win: MainWindow }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!state.sortMenuOpen) return;
    const close = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) win.setSortMenu(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [state.sortMenuOpen]);
  return (
    <div class="sort" ref={ref}>
      <button class="sort-button" aria-haspopup="menu" aria-expanded={state.sortMenuOpen} onClick={() => win.setSortMenu(!state.sortMenuOpen)}>
        {sortShortLabel(state.sort)}
        <ChevronDown size={11} class={`chevron ${state.sortMenuOpen ? "is-open" : ""}`} />
      </button>
      {state.sortMenuOpen ? (
        <div class="sort-menu" role="menu">
          {SORTS.map((s) => (
            <button key={s.id} role="menuitemradio" aria-checked={s.id === state.sort} class="sort-item" onClick={() => win.setSort(s.id)}>
              <span>{s.menu}</span>
              {s.id === state.sort ? <Check size={12} /> : null}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function Pager({ state, win }: { state: MainState; win: MainWindow }) {
  const pages = pageCount(state.totalCount);
  const first = state.pageIndex <= 0;
  const last = state.pageIndex >= pages - 1;
  const submit = (e: Event) => {
    e.preventDefault();
    const page = parsePageInput(state.pageInput, state.totalCount);
    if (page !== null) win.goToPage(page);
  };
  return (
    <form class="pager" onSubmit={submit}>
      <button type="button" title="First Page" disabled={state.loading || first} onClick={() => win.goToPage(0)}>
        «
      </button>
      <button type="button" title="Previous Page" disabled={state.loading || first} onClick={() => win.goToPage(state.pageIndex - 1)}>
        ‹
      </button>
      <span>Page</span>
      <input
        class="pager-input"
        inputMode="numeric"
        aria-label="Page number"
        value={state.pageInput}
        onInput={(e) => win.setPageInput((e.target as HTMLInputElement).value)}
        onBlur={() => win.resetPageInput()}
      />
      <span>/ {withThousands(pages)}</span>
      <button type="button" title="Next Page" disabled={state.loading || last} onClick={() => win.goToPage(state.pageIndex + 1)}>
        ›
      </button>
      <button type="button" title="Last Page" disabled={state.loading || last} onClick={() => win.goToPage(pages - 1)}>
        »
      </button>
    </form>
  );
}

export function MessageList({ state, win }: { state: MainState; win: MainWindow }) {
  const searchActive = state.searchText.trim() !== "";
  const source = searchActive ? state.searchResults : state.pageRows;
  const rows = useMemo(
    () => shownRows(source, state.readTab, state.filters, state.sort),
    [source, state.readTab, state.filters, state.sort],
  );
  const unread = useMemo(() => source.reduce((n, r) => n + (r.is_read === false ? 1 : 0), 0), [source]);
  const folder = findFolderNode(state.archives, state.selectedFolder);
  const filters = win.activeFilterCount();
  const label = countLabel({
    searchActive,
    searching: state.searching,
    shown: rows.length,
    searchResults: state.searchResults.length,
    tab: state.readTab,
    activeFilters: filters,
    total: state.totalCount,
  });

  let body;
  if (rows.length === 0 && (state.selectedFolder !== null || searchActive) && !state.loading && !state.searching) {
    body = (
      <div class="list-note">
        <span>{emptyNote(searchActive, filters, state.readTab)}</span>
        {filters > 0 ? (
          <button class="btn btn-secondary" onClick={() => win.clearFilters()}>
            Clear Filters
          </button>
        ) : null}
      </div>
    );
  } else if (rows.length === 0 && (state.loading || state.searching)) {
    body = (
      <div class="list-note">
        <Spinner size={18} />
        <span>{state.searching ? "Searching archive..." : "Loading page..."}</span>
      </div>
    );
  } else {
    body = <VirtualList rows={rows} selected={state.selectedItem} onOpen={(id) => win.openItem(id)} reset={state.listScrollReset} />;
  }

  return (
    <section class="message-list" aria-label="Message list">
      <div class="list-header">
        <span class="list-title">{folder?.name ?? "Select a Folder"}</span>
        {state.selectedFolder !== null && unread > 0 ? <span class="list-unread">{unread} unread</span> : null}
      </div>
      <div class="list-bar">
        <div class="segmented" role="tablist">
          {READ_TABS.map((t) => (
            <button key={t.id} role="tab" aria-selected={state.readTab === t.id} class={state.readTab === t.id ? "is-on" : ""} onClick={() => win.setReadTab(t.id)}>
              {t.label}
            </button>
          ))}
        </div>
        <span class="list-count">{label}</span>
        <SortMenu state={state} win={win} />
      </div>
      {body}
      {!searchActive && state.selectedFolder !== null && state.totalCount > PAGE_SIZE ? <Pager state={state} win={win} /> : null}
    </section>
  );
}
