// A tile: one source's label, caption, text and colour, and the operator's
// edits of it on their way to the server. What the page around it does with
// a tile (select it, count it, record its edits for Undo) comes in as hooks.
import {api, TokenRefused} from '../shared/api.js';
import {$, reportError} from '../shared/dom.js';
import {allows} from '../shared/state.js';
import {drawLabel} from './label-picture.js';
import {feedMark, followMark} from './tsl.js';

// A name is sent when its box is left or Enter is pressed, a colour when the
// picker closes: the server writes a name it is sent at once, so a
// half-typed one never reaches the multiviewer.
// An edit the server could not take is sent again after this pause.
const EDIT_RETRY_MS = 2000;
// How long a sent edit waits for its own label event on the stream; until
// then, events for that tile are taken as echoes of older typing.
const ECHO_WAIT_MS = 3000;

let labelEvents = 0; // counts label events, to tell a list older than an event

export function labelEventCount() {
    return labelEvents;
}

function sameEdit(fields, label) {
    return (fields.text === undefined || fields.text === label.text) &&
           (fields.colour === undefined || fields.colour.toUpperCase() === label.colour.toUpperCase());
}

// "Input board 2 channel 3" in the group "Input board 2" is "Channel 3".
export function captionOf(label) {
    if (label.group && label.group !== label.source && label.source.startsWith(`${label.group} `)) {
        const rest = label.source.slice(label.group.length + 1);
        return rest.charAt(0).toUpperCase() + rest.slice(1);
    }
    return label.source;
}

// The hooks: focused(tile) when the focus enters it, drawn(tile) after its
// picture changed, editStarted(tile) at an edit's first key (what it returns
// is the tile's undoStep until the focus leaves the tile) and
// editAnswered(step, label) with the server's answer to each edit of it.
export class Tile {
    constructor(label, hooks) {
        this.slot = label.slot;
        this.source = label.source;
        this.hooks = hooks;
        this.label = label;      // the newest label the server gave
        this.shown = label;      // the label in the picture
        this.unsent = {};        // fields typed and not yet sent
        this.timer = 0;          // sends the unsent fields again after a refusal
        this.inFlight = false;   // one request at a time keeps the edits in order
        this.flushAfter = false; // an edit completed while a request was on its way
        this.echoes = [];        // sent edits whose label event has not come yet
        this.settleTimer = 0;
        this.lastEvent = 0;      // labelEvents at this tile's newest event
        this.following = false;  // the label follows a router: its text is not typed here
        this.undoStep = null;    // the undo step of the edit going on here

        const fragment = $('tile-template').content.cloneNode(true);
        this.element = fragment.querySelector('.tile');
        this.text = this.element.querySelector('.text');
        this.colour = this.element.querySelector('.colour');
        this.canvas = this.element.querySelector('canvas');
        this.note = this.element.querySelector('.note');
        this.feed = this.element.querySelector('.feed');
        const caption = this.element.querySelector('.caption');

        this.element.dataset.slot = this.slot;
        this.text.id = `text-${this.slot}`;
        this.colour.id = `colour-${this.slot}`;
        this.note.id = `note-${this.slot}`;
        this.feed.id = `feed-${this.slot}`;
        caption.htmlFor = this.text.id;
        caption.textContent = captionOf(label);
        this.text.setAttribute('aria-label', this.source);
        this.text.setAttribute('aria-describedby', `${this.note.id} ${this.feed.id}`);
        this.colour.setAttribute('aria-label', `Font colour of ${this.source}`);
        this.colour.title = `Font colour of ${this.source}`;

        this.text.addEventListener('input', () => this.edit('text', this.text.value));
        this.text.addEventListener('blur', () => this.flush());
        this.text.addEventListener('keydown', (event) => {
            // Enter sends the text now; it never asks for a write itself.
            if (event.key === 'Enter') {
                event.preventDefault();
                this.flush();
            }
        });
        // The picture takes the colour as it is picked; the server when it is chosen.
        this.colour.addEventListener('input', () => {
            this.edit('colour', this.colour.value.toUpperCase());
            this.draw({...this.shown, colour: this.colour.value.toUpperCase()});
        });
        this.colour.addEventListener('change', () => this.flush());
        this.element.addEventListener('focusin', () => this.hooks.focused(this));
        // Leaving the tile ends its edit: the next one is a step of its own.
        this.element.addEventListener('focusout', (event) => {
            if (!this.element.contains(event.relatedTarget))
                this.undoStep = null;
        });
        this.allowEdits();
        this.show(label);
    }

    // A viewer reads the text; the colour field is data-needs="operator". The
    // text of a label that follows a router is the router's: the server
    // refuses an edit of it.
    allowEdits() {
        this.text.readOnly = !allows('operator') || this.following;
    }

    // Typing or colour picking: the field waits until the edit is complete.
    edit(field, value) {
        if (!this.undoStep)
            this.undoStep = this.hooks.editStarted(this);
        this.unsent[field] = value;
    }

    schedule(wait) {
        clearTimeout(this.timer);
        this.timer = setTimeout(() => {
            this.timer = 0;
            this.send();
        }, wait);
    }

    // The edit is complete (the box left, Enter, the colour chosen, a write
    // asked for): what is unsent goes now, or after the request on its way.
    flush() {
        clearTimeout(this.timer);
        this.timer = 0;
        if (this.inFlight)
            this.flushAfter = true;
        else
            this.send();
    }

    sending() {
        return this.timer !== 0 || this.inFlight || Object.keys(this.unsent).length > 0;
    }

    // Busy while the operator's edits are on their way: the inputs then keep
    // what was typed, and only the answers to those edits redraw the picture.
    busy() {
        const now = performance.now();
        this.echoes = this.echoes.filter((echo) => echo.until > now);
        return this.sending() || this.echoes.length > 0;
    }

    async send() {
        if (this.inFlight || Object.keys(this.unsent).length === 0)
            return;
        const fields = this.unsent;
        this.unsent = {};
        const echo = {fields, until: Infinity};
        const step = this.undoStep;
        this.echoes.push(echo);
        this.inFlight = true;
        try {
            const label = await api('PUT', `/labels/${this.slot}`, {json: fields});
            if (step)
                this.hooks.editAnswered(step, label);
            // Newer than anything known for this tile, unless the stream has
            // already brought the event of this very edit (and maybe later ones).
            if (this.echoes.includes(echo)) {
                echo.answered = true;
                this.label = label;
                this.draw(label);
            }
        } catch (error) {
            this.echoes = this.echoes.filter((e) => e !== echo);
            reportError(this.source, error);
            if (error instanceof TokenRefused || error.status === 0) {
                // Not taken, for want of the server or the token: the edit
                // stays in the field and goes again (after the new token).
                this.unsent = {...fields, ...this.unsent};
                this.inFlight = false;
                this.schedule(EDIT_RETRY_MS);
                return;
            }
            // Refused for what it is (the message says why): the field goes back to the server's label.
        }
        echo.until = performance.now() + ECHO_WAIT_MS;
        this.inFlight = false;
        if (this.flushAfter) {
            this.flushAfter = false;
            this.send();
        }
        this.settle();
    }

    // A label from the stream (origin given) or from a list of labels.
    receive(label, origin) {
        if (origin !== undefined) {
            this.lastEvent = ++labelEvents;
            const mine = origin === 'web' ? this.echoes.findIndex((echo) => sameEdit(echo.fields, label)) : -1;
            if (mine >= 0) {
                // The event of an edit sent from here: anything sent before it
                // is done too. A later edit already answered is newer still.
                this.echoes.splice(0, mine + 1);
                if (!this.echoes.some((echo) => echo.answered)) {
                    this.label = label;
                    this.draw(label);
                }
                this.settle();
                return;
            }
        } else if (this.busy()) {
            return; // a list may be older than the answers to the edits on their way
        }
        this.label = label;
        if (!this.busy())
            this.show(label);
    }

    // Once the operator's edits are all answered, show the server's newest label.
    settle() {
        clearTimeout(this.settleTimer);
        if (!this.busy()) {
            this.show(this.label);
        } else if (!this.sending()) {
            const due = Math.min(...this.echoes.map((echo) => echo.until)) - performance.now();
            this.settleTimer = setTimeout(() => this.settle(), Math.max(0, due) + 10);
        }
    }

    // The label in the inputs and the picture.
    show(label) {
        if (this.text.value !== label.text)
            this.text.value = label.text;
        const colour = label.colour.toLowerCase();
        if (this.colour.value !== colour)
            this.colour.value = colour;
        this.draw(label);
    }

    // The picture and the marks: pending, unknown, cut, named by TSL.
    draw(label) {
        this.shown = label;
        drawLabel(this.canvas, label);
        this.canvas.setAttribute('aria-label', `${this.source} on the multiviewer: ${label.text}`);
        this.element.dataset.state = label.state;
        this.element.dataset.flash = label.flash || '';
        this.element.dataset.shown = label.text; // what the picture shows, for tests and tools
        this.element.classList.toggle('cut', Boolean(label.cut));
        const notes = [];
        if (label.cut)
            notes.push(label.cut.text);
        if (label.flash === 'erased')
            notes.push('erased on the device: a write stopped before its end');
        else if (label.state === 'pending')
            notes.push('not yet written');
        else if (label.state === 'unknown')
            notes.push('not read from the device');
        this.note.textContent = label.cut ? label.cut.text : '';
        this.note.hidden = !label.cut;
        const feed = label.follow ? followMark(label.follow) : label.feed ? feedMark(label.feed) : null;
        this.following = Boolean(label.follow);
        this.allowEdits();
        this.feed.hidden = !feed;
        this.feed.textContent = feed ? feed.text : '';
        this.feed.title = feed ? feed.title : '';
        this.feed.classList.toggle('ended', Boolean(feed && feed.ended));
        if (feed)
            notes.push(feed.note);
        this.element.title = notes.length ? `${this.source}: ${notes.join('; ')}` : this.source;
        this.hooks.drawn(this);
    }
}
