// The Filter dialog ("Filter Items"): edits a working copy of the applied
// filter and hands it back on Apply.
import { useEffect, useMemo, useState } from "preact/hooks";
import {
  DATE_PRESETS,
  DEFAULT_FILTERS,
  ITEM_TYPES,
  applyDatePreset,
  chosenDatePreset,
  compileFilter,
  matchesSearch,
  type FilterSet,
} from "../model/filter";
import { passesReadTab } from "../model/listing";
import type { MainState, MainWindow } from "../store/main_window";
import { Dialog, Radio } from "./dialog";

export function FilterDialog({ state, win }: { state: MainState; win: MainWindow }) {
  const open = state.dialogs.filter;
  const [work, setWork] = useState<FilterSet>(state.filters);
  useEffect(() => {
    if (open) setWork({ ...state.filters });
  }, [open, state.filters]);

  const items = state.pageRows;
  const count = useMemo(() => {
    const accept = compileFilter(work);
    return items.filter((r) => passesReadTab(r, state.readTab) && accept(r) && matchesSearch(r, state.searchText)).length;
  }, [items, work, state.readTab, state.searchText]);

  if (!open) return null;
  const edit = (patch: Partial<FilterSet>) => setWork({ ...work, ...patch });
  const text = (key: keyof FilterSet) => (e: Event) => edit({ [key]: (e.target as HTMLInputElement).value } as Partial<FilterSet>);
  const close = () => win.closeDialog("filter");
  const submit = (e: Event) => {
    e.preventDefault();
    win.setFilters(work);
    close();
  };
  const preset = chosenDatePreset(work);
  const footer = (
    <>
      <span class="filter-count">
        {items.length === 0 ? "No folder loaded" : `${count} matching item${count === 1 ? "" : "s"}`}
      </span>
      <div class="dialog-footer-right">
        <button type="button" class="btn btn-reset" onClick={() => setWork({ ...DEFAULT_FILTERS })}>
          <img src="/ui/reset.svg" alt="" /> Reset All
        </button>
        <button type="button" class="btn btn-secondary" onClick={close}>
          Cancel
        </button>
        <button type="submit" class="btn btn-primary">
          Apply Filters
        </button>
      </div>
    </>
  );
  return (
    <Dialog as="form" onSubmit={submit} icon="/filter.svg" title="Filter Items" width={540} maxHeight="88vh" onClose={close} footer={footer} class="filter-dialog">
      <section class="dialog-section">
        <div class="section-label with-icon">
          <img src="/folders/calendar.svg" alt="" /> Date Range
        </div>
        <div class="radio-row">
          {DATE_PRESETS.map((p) => (
            <Radio key={p.id} small name="date-preset" label={p.label} checked={preset === p.id} onChange={() => setWork(applyDatePreset(work, p.id))} />
          ))}
        </div>
        <div class="field-pair">
          <label class="field-label">
            From Date
            <input class="field" type="date" value={work.fromDate} onInput={(e) => edit({ enableDateFilter: true, datePreset: "custom", fromDate: (e.target as HTMLInputElement).value })} />
          </label>
          <label class="field-label">
            To Date
            <input class="field" type="date" value={work.toDate} onInput={(e) => edit({ enableDateFilter: true, datePreset: "custom", toDate: (e.target as HTMLInputElement).value })} />
          </label>
        </div>
      </section>
      <section class="dialog-section">
        <div class="section-label with-icon">
          <img src="/ui/attachment.svg" alt="" /> Attachments
        </div>
        <div class="radio-row">
          {(
            [
              ["all", "All Items"],
              ["with", "With Attachments"],
              ["without", "Without Attachments"],
            ] as const
          ).map(([id, label]) => (
            <Radio key={id} small name="attachments" label={label} checked={work.attachmentFilter === id} onChange={() => edit({ attachmentFilter: id })} />
          ))}
        </div>
      </section>
      <section class="dialog-section">
        <div class="field-pair">
          <label class="field-label">
            <span class="with-icon">
              <img src="/ui/sender.svg" alt="" /> From (Sender)
            </span>
            <input class="field" placeholder="Name or email address..." value={work.senderFilter} onInput={text("senderFilter")} />
          </label>
          <label class="field-label">
            To / Cc (Recipient)
            <input class="field" placeholder="Recipient name or email..." value={work.recipientFilter} onInput={text("recipientFilter")} />
          </label>
        </div>
        <label class="field-label">
          Subject Contains
          <input class="field" placeholder="Filter by keyword in subject..." value={work.subjectFilter} onInput={text("subjectFilter")} />
        </label>
      </section>
      <section class="dialog-section">
        <div class="section-label">Priority / Importance</div>
        <div class="radio-row">
          {(["all", "high", "normal", "low"] as const).map((id) => (
            <Radio key={id} small name="importance" label={id[0].toUpperCase() + id.slice(1)} checked={work.importance === id} onChange={() => edit({ importance: id })} />
          ))}
        </div>
      </section>
      <section class="dialog-section field-triple">
        <label class="field-label">
          Item Type
          <select class="field" value={work.itemType} onChange={(e) => edit({ itemType: (e.target as HTMLSelectElement).value as FilterSet["itemType"] })}>
            <option value="all">All Types</option>
            {ITEM_TYPES.map((t) => (
              <option key={t.id} value={t.id}>
                {t.label}
              </option>
            ))}
          </select>
        </label>
        <label class="field-label">
          Min Size (KB)
          <input class="field" type="number" min="0" placeholder="e.g. 100" value={work.minSizeKb} onInput={text("minSizeKb")} />
        </label>
        <label class="field-label">
          Max Size (KB)
          <input class="field" type="number" min="0" placeholder="e.g. 5000" value={work.maxSizeKb} onInput={text("maxSizeKb")} />
        </label>
      </section>
    </Dialog>
  );
}
