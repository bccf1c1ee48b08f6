// The reading pane: the opened item in one of five views (HTML or a card,
// plain text, hex, headers, MAPI properties), with Mark Read / Mark Unread
// and the attachment list.
import { useMemo, useRef, useState } from "preact/hooks";
import { localDate } from "../model/dates";
import { cardClass, cardDate, displayAddress, headerLine, hexTitleNote, initials, textSummary } from "../model/detail";
import { frameDocument, hasRemoteContent } from "../model/html_frame";
import type { ItemDetail } from "../model/types";
import type { MainState, MainWindow, ReadingView } from "../store/main_window";
import {
  Building,
  CalendarGlyph,
  ChevronDown,
  ChevronRight,
  Journal,
  Mail,
  MapPin,
  NoteGlyph,
  Paperclip,
  Person,
  Phone,
  TaskCheck,
} from "./glyphs";

const VIEWS: Array<{ id: ReadingView; label: string; title: string; icon: string }> = [
  { id: "message", label: "HTML", title: "Rich HTML View", icon: "/ui/view-html.svg" },
  { id: "plain", label: "Plain", title: "Plain Text", icon: "/ui/view-plain.svg" },
  { id: "hex", label: "HEX", title: "HEX View", icon: "/ui/view-hex.svg" },
  { id: "headers", label: "Headers", title: "MIME Headers", icon: "/ui/view-headers.svg" },
  { id: "properties", label: "MAPI", title: "Properties (MAPI)", icon: "/ui/view-mapi.svg" },
];

function copy(text: string, done: () => void): void {
  try {
    navigator.clipboard
      .writeText(text)
      .then(done)
      .catch(() => {});
  } catch {
    // no clipboard: the button keeps its label
  }
}

function HeaderCard({ d, state, win }: { d: ItemDetail; state: MainState; win: MainWindow }) {
  const count = d.attachments.length;
  return (
    <div class="header-card">
      <h2 class="item-subject selectable">{d.subject || "No Subject"}</h2>
      <div class="item-people">
        <span class="avatar">{initials(d.from)}</span>
        <div class="item-addresses selectable">
          <div class="item-from">{displayAddress(d.from)}</div>
          <div class="item-to">To: {d.to ? displayAddress(d.to) : "Unknown"}</div>
          {d.cc ? <div class="item-to">Cc: {displayAddress(d.cc)}</div> : null}
        </div>
        <span class="item-date">{d.date}</span>
      </div>
      {count > 0 ? (
        <div class="attachments">
          <button class="attachments-toggle" onClick={() => win.setAttachmentsExpanded(!state.attachmentsExpanded)}>
            <Paperclip size={12} />
            {count} Attachment{count === 1 ? "" : "s"}
            {state.attachmentsExpanded ? <ChevronDown size={11} /> : <ChevronRight size={11} />}
          </button>
          {state.attachmentsExpanded ? (
            <table class="table attachments-table">
              <thead>
                <tr>
                  <th style={{ width: "28px" }} />
                  <th>File Name</th>
                  <th style={{ width: "80px", textAlign: "right" }}>Action</th>
                </tr>
              </thead>
              <tbody>
                {d.attachments.map((a) => (
                  <tr key={a.index}>
                    <td>
                      <img src="/ui/attachment.svg" alt="" width="14" height="14" />
                    </td>
                    <td title={a.name} class="attachment-name">
                      <span class="attachment-name-text">{a.name}</span>
                    </td>
                    <td style={{ textAlign: "right" }}>
                      <a href="#" class="link" onClick={(e) => (e.preventDefault(), win.setPreviewAttachment(a))}>
                        Preview
                      </a>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

// Message HTML in a sandboxed frame: no scripts, forms, pop-ups or navigation
// of the page; its own policy blocks remote loads until the user asks. Links
// open in the system's browser instead of inside the frame.
function HtmlFrame({ html, resizing, win }: { html: string; resizing: boolean; win: MainWindow }) {
  const [remote, setRemote] = useState(false);
  const hasRemote = useMemo(() => hasRemoteContent(html), [html]);
  const doc = useMemo(() => frameDocument(html, remote), [html, remote]);
  const ref = useRef<HTMLIFrameElement>(null);
  const onLoad = () => {
    const inner = ref.current?.contentDocument;
    if (!inner) return;
    inner.addEventListener("click", (e) => {
      const link = (e.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
      if (!link) return;
      e.preventDefault();
      const href = link.getAttribute("href") ?? "";
      if (/^(https?:|mailto:|tel:)/i.test(href.trim())) win.openUrl(href.trim());
    });
  };
  return (
    <div class="html-view">
      {hasRemote && !remote ? (
        <div class="remote-bar">
          <span>Remote images were blocked to protect your privacy.</span>
          <button class="btn btn-secondary btn-small" onClick={() => setRemote(true)}>
            Load remote images
          </button>
        </div>
      ) : null}
      <iframe
        ref={ref}
        class="html-frame"
        title="Email Content"
        sandbox="allow-same-origin"
        referrerpolicy="no-referrer"
        srcdoc={doc}
        onLoad={onLoad}
        style={{ pointerEvents: resizing ? "none" : undefined }}
      />
    </div>
  );
}

function ContactCard({ d }: { d: ItemDetail }) {
  const x = d.extra_data ?? {};
  const name = x.displayName || d.subject;
  return (
    <div class="card contact-card">
      <span class="avatar avatar-large">{initials(name)}</span>
      <div class="card-name selectable">{name}</div>
      {x.jobTitle ? <div class="card-sub selectable">{x.jobTitle}</div> : null}
      {x.company ? <div class="card-company selectable">{x.company}</div> : null}
      <div class="card-fields">
        {x.phonePrimary ? <CardField icon={<Phone />} caption="Primary Phone" value={x.phonePrimary} /> : null}
        {x.email1 ? <CardField icon={<Mail />} caption="Email Address" value={x.email1} /> : null}
        {x.address ? <CardField icon={<MapPin />} caption="Work Address" value={x.address} pre /> : null}
      </div>
    </div>
  );
}

function CardField({ icon, caption, value, pre }: { icon: any; caption: string; value: string; pre?: boolean }) {
  return (
    <div class="card-field">
      <span class="card-field-icon">{icon}</span>
      <div>
        <div class="card-caption">{caption}</div>
        <div class={`card-value selectable ${pre ? "pre" : ""}`}>{value}</div>
      </div>
    </div>
  );
}

function AppointmentCard({ d }: { d: ItemDetail }) {
  const x = d.extra_data ?? {};
  const start = cardDate(x.startDate) || "—";
  const end = cardDate(x.endDate) || "—";
  return (
    <div class="card event-card">
      <h2 class="card-title selectable">{d.subject || "Untitled Event"}</h2>
      <div class="card-line">
        <CalendarGlyph /> <span class="selectable">{`${start} — ${end}`}</span>
      </div>
      {d.from ? (
        <div class="card-line">
          <Person /> <span class="selectable">{displayAddress(d.from)}</span>
        </div>
      ) : null}
      {x.location ? (
        <div class="card-line">
          <MapPin /> <span class="selectable">{x.location}</span>
        </div>
      ) : null}
      <div class="card-section">
        <div class="section-label">Event Description</div>
        <div class="card-body selectable">{x.appointmentBody || d.body || "No description provided."}</div>
      </div>
    </div>
  );
}

function TaskCard({ d }: { d: ItemDetail }) {
  const x = d.extra_data ?? {};
  const percent = typeof x.percentComplete === "number" ? x.percentComplete : null;
  const start = cardDate(x.startDate);
  const due = cardDate(x.dueDate);
  const companies = Array.isArray(x.companies) ? x.companies : [];
  return (
    <div class="card task-card">
      <h2 class="card-title selectable">
        <TaskCheck size={20} /> {d.subject || "Task"}
      </h2>
      <div class="card-box">
        {x.status ? <div class="card-kv"><b>Status:</b> {x.status}</div> : null}
        {percent !== null ? (
          <div class="card-kv">
            <b>Progress:</b>
            <span class="progress">
              <span class="progress-fill" style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
            </span>
            {percent}%
          </div>
        ) : null}
        {start ? <div class="card-kv"><b>Start Date:</b> {start}</div> : null}
        {due ? <div class="card-kv due"><b>Due Date:</b> {due}</div> : null}
        {companies.length ? <div class="card-kv"><b>Companies:</b> {companies.join(", ")}</div> : null}
      </div>
      <div class="card-section">
        <div class="section-label">Task Description</div>
        <div class="card-body selectable">{d.body || "No description provided."}</div>
      </div>
    </div>
  );
}

function JournalCard({ d }: { d: ItemDetail }) {
  const x = d.extra_data ?? {};
  const start = cardDate(x.startTime);
  const end = cardDate(x.endTime);
  const companies = Array.isArray(x.companies) ? x.companies : [];
  return (
    <div class="card journal-card">
      <h2 class="card-title card-title-large selectable">
        <Journal size={22} /> {d.subject || "Journal Activity"}
      </h2>
      <div class="card-box">
        {start ? <div class="card-kv"><b>Start Time:</b> {start}</div> : null}
        {end ? <div class="card-kv"><b>End Time:</b> {end}</div> : null}
        {companies.length ? (
          <div class="card-kv">
            <Building size={12} /> <b>Companies:</b> {companies.join(", ")}
          </div>
        ) : null}
      </div>
      <div class="card-section">
        <div class="section-label">Activity Description</div>
        <div class="card-body selectable">{d.body || "No description provided."}</div>
      </div>
    </div>
  );
}

// The note's own colour, as the note view names it.
const NOTE_COLOURS: Record<string, string> = { Blue: "#d6e9ff", Green: "#d9f5cf", Pink: "#ffdcea", Yellow: "#fff7b8", White: "#ffffff" };

function StickyNote({ d }: { d: ItemDetail }) {
  const colour = NOTE_COLOURS[String(d.extra_data?.color ?? "")] ?? NOTE_COLOURS.Yellow;
  return (
    <div class="sticky-note" style={{ background: colour }}>
      <div class="sticky-header">
        <NoteGlyph size={12} />
        <span>{d.dateMs === null ? "" : localDate(d.dateMs).toUpperCase()}</span>
      </div>
      <div class="sticky-body selectable">{d.body || d.subject || "Empty Note"}</div>
    </div>
  );
}

function PropertiesView({ d }: { d: ItemDetail }) {
  if (!d.mapi_properties.length) return <div class="view-empty">No MAPI properties available for this item.</div>;
  return (
    <div class="view-scroll">
      <div class="view-title">MAPI Properties ({d.mapi_properties.length})</div>
      <table class="table props-table">
        <thead>
          <tr>
            <th style={{ width: "14%" }}>Tag</th>
            <th style={{ width: "26%" }}>Property Name</th>
            <th style={{ width: "15%" }}>Type</th>
            <th style={{ width: "45%" }}>Value</th>
          </tr>
        </thead>
        <tbody class="selectable">
          {d.mapi_properties.map((p, i) => (
            <tr key={i}>
              <td class="mono">{p.tag}</td>
              <td class="mono" title={p.name}>{p.name}</td>
              <td class="mono">{p.type}</td>
              <td title={p.value}>{p.value}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function HeadersView({ d, state, win }: { d: ItemDetail; state: MainState; win: MainWindow }) {
  return (
    <div class="view-scroll">
      <div class="view-title-row">
        <span class="view-title">MIME Headers</span>
        {d.headers ? (
          <button class="btn btn-secondary btn-small" onClick={() => copy(d.headers, () => win.markCopied("headersCopied"))}>
            {state.headersCopied ? "Copied" : "Copy Headers"}
          </button>
        ) : null}
      </div>
      {d.headers ? (
        <div class="headers-text selectable">
          {d.headers.split("\n").map((line, i) => {
            const parts = headerLine(line);
            return parts ? (
              <div key={i}>
                <b>{parts.name}</b>
                {parts.rest}
              </div>
            ) : (
              <div key={i} class="header-continuation">
                {line}
              </div>
            );
          })}
        </div>
      ) : (
        <div class="view-empty">No headers available for this item.</div>
      )}
    </div>
  );
}

function HexView({ d, state, win }: { d: ItemDetail; state: MainState; win: MainWindow }) {
  if (!d.hex_dump) return <div class="view-empty">No binary/hex data available for this item.</div>;
  return (
    <div class="view-scroll">
      <div class="view-title-row">
        <span class="view-title">
          HEX View <span class="view-note">{hexTitleNote(d.hex_total_bytes, d.hex_truncated)}</span>
        </span>
        <button class="btn btn-secondary btn-small" onClick={() => copy(d.hex_dump, () => win.markCopied("hexCopied"))}>
          {state.hexCopied ? "Copied" : "Copy HEX"}
        </button>
      </div>
      <pre class="hex-dump selectable">{d.hex_dump}</pre>
    </div>
  );
}

function ViewBody({ d, state, win, resizing }: { d: ItemDetail; state: MainState; win: MainWindow; resizing: boolean }) {
  const card = cardClass(d);
  switch (state.readingView) {
    case "headers":
      return <HeadersView d={d} state={state} win={win} />;
    case "hex":
      return <HexView d={d} state={state} win={win} />;
    case "properties":
      return <PropertiesView d={d} />;
    case "plain":
      if (card) return <pre class="view-scroll text-summary selectable">{textSummary(d)}</pre>;
      return (
        <div class="view-scroll">
          <HeaderCard d={d} state={state} win={win} />
          <div class="plain-body selectable">{d.body || "No plain text content available."}</div>
        </div>
      );
    default: {
      if (card === "IPM.Contact") return <div class="view-scroll card-ground"><ContactCard d={d} /></div>;
      if (card === "IPM.Appointment") return <div class="view-scroll"><AppointmentCard d={d} /></div>;
      if (card === "IPM.Task") return <div class="view-scroll"><TaskCard d={d} /></div>;
      if (card === "IPM.Activity") return <div class="view-scroll"><JournalCard d={d} /></div>;
      if (card === "IPM.StickyNote") {
        return <div class="view-scroll card-ground"><StickyNote d={d} /></div>;
      }
      return (
        <div class="message-view">
          <HeaderCard d={d} state={state} win={win} />
          {d.html_body ? (
            <HtmlFrame key={state.selectedItem ?? ""} html={d.html_body} resizing={resizing} win={win} />
          ) : (
            <div class="view-scroll plain-body selectable">{d.body}</div>
          )}
        </div>
      );
    }
  }
}

export function ReadingPane({ state, win, resizing }: { state: MainState; win: MainWindow; resizing: boolean }) {
  const d = state.detail;
  if (!d) {
    if (state.loading) return <section class="reading-pane reading-empty">Loading...</section>;
    if (state.archives.length === 0)
      return (
        <section class="reading-pane reading-empty">
          <div class="welcome">
            <img src="/icon.png" alt="" width="80" height="80" />
            <div class="welcome-maker">Korvane Software</div>
            <div class="welcome-product">QX Vantrel PST/OST Recovery Tool</div>
            <div class="welcome-hint">drag the pst or ost file or import file or folder</div>
          </div>
        </section>
      );
    return <section class="reading-pane reading-empty">Select an item to read</section>;
  }
  return (
    <section class="reading-pane" aria-label="Reading pane">
      <div class="reading-toolbar">
        <div class="view-buttons" role="tablist">
          {VIEWS.map((v) => (
            <button
              key={v.id}
              role="tab"
              aria-selected={state.readingView === v.id}
              class={`view-button ${state.readingView === v.id ? "is-on" : ""}`}
              title={v.title}
              onClick={() => win.setReadingView(v.id)}
            >
              <span class="view-icon" style={{ maskImage: `url(${v.icon})`, WebkitMaskImage: `url(${v.icon})` }} />
              {v.label}
            </button>
          ))}
        </div>
        <button class="btn btn-secondary btn-small read-toggle" disabled={state.readToggleRunning} onClick={() => void win.toggleRead()}>
          {d.is_read === false ? "Mark Read" : "Mark Unread"}
        </button>
      </div>
      <div class="reading-body">
        <ViewBody d={d} state={state} win={win} resizing={resizing} />
      </div>
    </section>
  );
}
