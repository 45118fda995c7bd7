// Requests to the server's API, with the access token. The token dialog
// (panels/tokens.js) is handed in by useTokenDialog, so that a request
// without a token, or with one the server refused, asks for it.
import {currentToken, switcherPath} from './state.js';

export const API = '/api/v1';

export class ApiError extends Error {
    constructor(status, message, body) {
        super(message);
        this.status = status;
        this.line = body && body.line;
    }
}
// A request the server refused for its token: the dialog already asks again.
export class TokenRefused extends Error {}

// A refusal of a file names its line: in the server's sentence, or else before it.
export function withLine(error) {
    if (error instanceof ApiError && error.line && !error.message.includes(`line ${error.line}`))
        error.message = `line ${error.line}: ${error.message}`;
    return error;
}

// Until the dialog is handed in, a request without a token is refused.
let tokenDialog = {ask: () => Promise.reject(new TokenRefused()), refuse: () => {}};

// `ask(problem)` resolves once a token is entered; `refuse(used)` says that
// the server did not take the token `used` and asks again.
export function useTokenDialog(dialog) {
    tokenDialog = dialog;
}

export function askToken(problem) {
    return tokenDialog.ask(problem);
}

export function refuseToken(used) {
    tokenDialog.refuse(used);
}

export function headers() {
    return {'Authorization': `Bearer ${currentToken()}`, 'X-Panelmark-Origin': 'web'};
}

// One request to the API. Answers the parsed JSON (or the response itself with
// raw), throws ApiError with the server's own sentence, or TokenRefused.
async function request(method, path, {json, body, contentType, raw} = {}) {
    if (!currentToken())
        await askToken();
    const used = currentToken();
    const head = headers();
    if (json !== undefined) {
        head['Content-Type'] = 'application/json';
        body = JSON.stringify(json);
    } else if (contentType) {
        head['Content-Type'] = contentType;
    }
    let response;
    try {
        response = await fetch(API + path, {method, headers: head, body, cache: 'no-store'});
    } catch (error) {
        throw new ApiError(0, 'The server does not answer. Is panelmark-server running?');
    }
    // 401: the token is not the server's; 403: its role does not allow
    // this, said as the server's sentence below.
    if (response.status === 401) {
        refuseToken(used);
        throw new TokenRefused();
    }
    if (!response.ok) {
        let answer = null;
        try {
            answer = await response.json();
        } catch (error) {
            // not JSON: the status line has to do
        }
        const sentence = answer && answer.error ? answer.error : `${response.status} ${response.statusText}`;
        throw new ApiError(response.status, sentence, answer);
    }
    if (raw)
        return response;
    const text = await response.text();
    return text ? JSON.parse(text) : null;
}

// A route of the switcher the page shows: its labels, style, device, writes,
// shows, history and audit.
export function api(method, path, options) {
    return request(method, switcherPath(path), options);
}

// A route of the server itself: who the token is, the fonts it has, its backup.
export function serverApi(method, path, options) {
    return request(method, path, options);
}

// Saves what a route answers as a file. The route needs the token, so the
// answer is fetched and handed to the browser from memory.
export async function download(path, name, ask = api) {
    const response = await ask('GET', path, {raw: true});
    const blob = await response.blob();
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}
