// The live stream of the server's events. It is read with fetch, since
// EventSource cannot send the token, and its lines are parsed here; each
// event goes to the panels as a notice of its type (shared/state.js).
import {API, askToken, headers, refuseToken} from './api.js';
import {sleep} from './dom.js';
import {currentToken, emit, setLive, switcher} from './state.js';

// The server sends a comment every 15 s; a stream silent for longer is dead.
const STREAM_SILENCE_MS = 40000;
const RECONNECT_MS = [1000, 2000, 5000, 10000];
const EVENT_TYPES = new Set(['label', 'style', 'write', 'shows', 'device', 'wear']);

// Reads Server-Sent Events until the stream ends; alive() is called on every
// chunk (comments included), dispatch(type, data) on every event.
async function readEvents(reader, dispatch, alive) {
    const decoder = new TextDecoder();
    let buffer = '';
    let type = '';
    let data = [];
    for (;;) {
        const {value, done} = await reader.read();
        if (done)
            return;
        alive();
        buffer += decoder.decode(value, {stream: true});
        // A CR at the end may be the first half of a CRLF: keep it for the next chunk.
        const complete = buffer.endsWith('\r') ? buffer.length - 1 : buffer.length;
        const lines = buffer.slice(0, complete).split(/\r\n|\r|\n/);
        buffer = lines.pop() + buffer.slice(complete);
        for (const line of lines) {
            if (line === '') {
                if (data.length)
                    dispatch(type || 'message', data.join('\n'));
                type = '';
                data = [];
                continue;
            }
            if (line.startsWith(':'))
                continue; // a comment, sent to keep the stream open
            const colon = line.indexOf(':');
            const field = colon < 0 ? line : line.slice(0, colon);
            let value = colon < 0 ? '' : line.slice(colon + 1);
            if (value.startsWith(' '))
                value = value.slice(1);
            if (field === 'event')
                type = value;
            else if (field === 'data')
                data.push(value);
        }
    }
}

function dispatch(type, data) {
    if (!EVENT_TYPES.has(type))
        return;
    let value;
    try {
        value = JSON.parse(data);
    } catch (error) {
        return;
    }
    // The overview hears every switcher; the panels only the one shown.
    emit('switchers', {type, value});
    if (!value || value.device === undefined || value.device === switcher.name)
        emit(type, value);
}

// Follows the stream for as long as the page is open. `opened` is called each
// time it opens (what happened before is then to be loaded), `failed` each
// time it could not open or broke.
export async function followEvents({opened, failed}) {
    let attempt = 0;
    for (;;) {
        if (!currentToken())
            await askToken();
        const used = currentToken();
        const abort = new AbortController();
        let silence = 0;
        const alive = () => {
            clearTimeout(silence);
            silence = setTimeout(() => abort.abort(), STREAM_SILENCE_MS);
        };
        try {
            alive();
            const response = await fetch(`${API}/events`, {
                headers: {...headers(), 'Accept': 'text/event-stream'},
                cache: 'no-store',
                signal: abort.signal,
            });
            if (response.status === 401) {
                clearTimeout(silence);
                refuseToken(used);
                continue;
            }
            if (!response.ok || !response.body)
                throw new Error(`${response.status} ${response.statusText}`);
            attempt = 0;
            setLive(true);
            opened();
            await readEvents(response.body.getReader(), dispatch, alive);
        } catch (error) {
            // the stream failed or went silent: reconnect below
            failed();
        }
        clearTimeout(silence);
        setLive(false);
        await sleep(RECONNECT_MS[Math.min(attempt++, RECONNECT_MS.length - 1)]);
    }
}
