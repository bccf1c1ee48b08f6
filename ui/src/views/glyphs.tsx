// Small inline glyphs drawn in the current text colour.
import type { JSX } from "preact";

type Props = { size?: number; class?: string; title?: string };

function glyph(paths: JSX.Element, { size = 14, class: cls, title }: Props, fill = "none") {
  return (
    <svg
      class={cls}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill}
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden={title ? undefined : "true"}
    >
      {title ? <title>{title}</title> : null}
      {paths}
    </svg>
  );
}

export const ChevronDown = (p: Props) => glyph(<path d="m6 9 6 6 6-6" />, p);
export const ChevronRight = (p: Props) => glyph(<path d="m9 6 6 6-6 6" />, p);
export const Paperclip = (p: Props) =>
  glyph(<path d="m20 11.5-8.2 8.2a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.8-7.8" />, p);
export const Check = (p: Props) => glyph(<path d="m5 12 5 5 9-10" />, p);
export const Warning = (p: Props) => glyph(<><path d="M12 3 2 20h20z" /><path d="M12 10v4M12 17h.01" /></>, p);
export const Close = (p: Props) => glyph(<path d="M6 6l12 12M18 6 6 18" />, p);
export const Download = (p: Props) => glyph(<><path d="M12 4v11" /><path d="m7 10 5 5 5-5" /><path d="M5 20h14" /></>, p);
export const Alert = (p: Props) => glyph(<><circle cx="12" cy="12" r="9" /><path d="M12 8v5M12 16h.01" /></>, p);
export const FileIcon = (p: Props) => glyph(<><path d="M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V9z" /><path d="M14 3v6h6" /></>, p);
export const Search = (p: Props) => glyph(<><circle cx="11" cy="11" r="7" /><path d="m20 20-4-4" /></>, p);
export const CalendarGlyph = (p: Props) => glyph(<><rect x="3" y="5" width="18" height="16" rx="2" /><path d="M3 10h18M8 3v4M16 3v4" /></>, p);
export const Person = (p: Props) => glyph(<><circle cx="12" cy="8" r="4" /><path d="M4 21a8 8 0 0 1 16 0" /></>, p);
export const MapPin = (p: Props) => glyph(<><path d="M12 21s-7-6.2-7-11a7 7 0 0 1 14 0c0 4.8-7 11-7 11z" /><circle cx="12" cy="10" r="2.5" /></>, p);
export const Phone = (p: Props) => glyph(<path d="M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2" />, p);
export const Mail = (p: Props) => glyph(<><rect x="3" y="5" width="18" height="14" rx="2" /><path d="m3 7 9 6 9-6" /></>, p);
export const Building = (p: Props) => glyph(<><rect x="5" y="3" width="14" height="18" rx="1" /><path d="M9 7h2M13 7h2M9 11h2M13 11h2M10 21v-4h4v4" /></>, p);
export const TaskCheck = (p: Props) => glyph(<><rect x="3" y="3" width="18" height="18" rx="3" /><path d="m8 12 3 3 5-6" /></>, p);
export const NoteGlyph = (p: Props) => glyph(<><path d="M4 4h16v11l-5 5H4z" /><path d="M15 20v-5h5" /></>, p);
export const Journal = (p: Props) => glyph(<><path d="M6 3h12a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H6z" /><path d="M6 3v18M10 8h5M10 12h5" /></>, p);

export const Spinner = ({ size = 14, class: cls }: Props) => (
  <svg class={`spinner ${cls ?? ""}`} width={size} height={size} viewBox="0 0 24 24" fill="none" aria-hidden="true">
    <circle cx="12" cy="12" r="9" stroke="currentColor" stroke-opacity="0.25" stroke-width="3" />
    <path d="M21 12a9 9 0 0 0-9-9" stroke="currentColor" stroke-width="3" stroke-linecap="round" />
  </svg>
);
