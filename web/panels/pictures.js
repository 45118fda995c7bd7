// Pictures: every label as it stands, or as the device's flash holds it. They
// need the token, so they are fetched and shown from memory.
import {api, TokenRefused} from '../shared/api.js';
import {$} from '../shared/dom.js';
import {on} from '../shared/state.js';
import {labelsLoaded} from './labels.js';

let pictureUrl = '';
let pictureRequest = 0;

async function showPicture(kind) {
    const request = ++pictureRequest;
    const snapshot = kind === 'snapshot';
    const dialog = $('picture-dialog');
    const image = $('picture-image');
    $('picture-title').textContent = snapshot ? 'The labels in the device\'s flash' : 'The labels as they stand';
    $('picture-state').textContent = snapshot ? 'Reading the flash…' : 'Drawing…';
    $('picture-state').hidden = false;
    image.hidden = true;
    $('picture-save').hidden = true;
    if (!dialog.open)
        dialog.showModal();
    try {
        const response = await api('GET', snapshot ? '/snapshot.png' : '/preview.png', {raw: true});
        const blob = await response.blob();
        if (request !== pictureRequest || !dialog.open)
            return;
        URL.revokeObjectURL(pictureUrl);
        pictureUrl = URL.createObjectURL(blob);
        image.src = pictureUrl;
        image.alt = $('picture-title').textContent;
        image.hidden = false;
        $('picture-save').href = pictureUrl;
        $('picture-save').download = snapshot ? 'snapshot.png' : 'preview.png';
        $('picture-save').hidden = false;
        $('picture-state').hidden = true;
    } catch (error) {
        if (request === pictureRequest)
            $('picture-state').textContent = error instanceof TokenRefused ? 'The token was refused.' : error.message;
    }
}

function closePicture() {
    ++pictureRequest;
    $('picture-dialog').close();
    $('picture-image').removeAttribute('src');
    URL.revokeObjectURL(pictureUrl);
    pictureUrl = '';
}

// The picture of the flash reads the device: panels/device.js enables it.
export function wirePictures() {
    $('show-preview').addEventListener('click', () => showPicture('preview'));
    $('show-snapshot').addEventListener('click', () => showPicture('snapshot'));
    $('picture-close').addEventListener('click', closePicture);
    $('picture-dialog').addEventListener('cancel', (event) => {
        event.preventDefault();
        closePicture();
    });
    on('labels', () => {
        $('show-preview').disabled = !labelsLoaded();
    });
}
