#!/usr/bin/env bash
# Makes the two sounds that ship with the program, in assets/audio, from the
# texts below, with espeak-ng (voice pt-br) and sox (Debian packages
# espeak-ng and sox; needed only to make the sounds again, not to build):
#
#   Fraseatendimento.wav  the greeting played to every caller, then a beep
#                         of 1 kHz that starts and ends with a 10 ms fade
#   recado-exemplo.wav    a caller's message for demos and tests, short
#                         enough to fit whole in the default maximum
#                         recording time of 10 s: a simulated caller starts
#                         talking about 2.3 s into the recording (2 s of
#                         quiet after the greeting, then 0.3 s), so the
#                         message stays under 7.5 s
#
# Both 8 kHz, 16-bit PCM, mono, as the boards play and record. The speech is
# cut to the telephone band (200 to 3400 Hz) and brought to a peak of
# -4 dBFS; sox runs repeatable (-R) and without dither (-D), so the same
# versions of the tools give the same files, with digital silence in the
# pauses. The greeting's pauses stay far shorter than 2 s, the quiet after
# which a simulated caller takes the greeting as ended.
#
# Run from any directory:  bash assets/make-sounds.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$here/audio
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

greeting_text="Olá! Você ligou para o exemplo Pelmora. No momento não podemos atender. Deixe o seu recado após o sinal."
caller_text="Oi, aqui é a Marta. Confirmo a reunião de amanhã, às dez. Me liga, por favor. Obrigada!"

voice=pt-br
words_per_minute=165
beep_hz=1000
beep_s=0.5
beep_dbfs=-11     # the level of a sine relative to full scale
beep_fade_s=0.01
pause_before_beep_s=0.4
caller_lead_s=0.2 # silence before the caller speaks, and after

for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "make-sounds.sh: $tool is missing (apt-get install $tool)" >&2; exit 1; }
done

# Speech in the telephone band at 8 kHz, without the silence that espeak-ng
# leaves at its start and end; 5 ms fades so that it starts and ends without
# a click.
speak() { # text, output
  espeak-ng -v "$voice" -s "$words_per_minute" -w "$work/voice.wav" "$1"
  sox -R -D "$work/voice.wav" -b 16 -c 1 "$work/trimmed.wav" \
    highpass 200 lowpass 3400 rate -v 8000 norm -4 \
    silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse
  sox -R -D "$work/trimmed.wav" "$2" fade h 0.005 0 0.005
}

# The greeting, a short pause, the beep with its fades.
speak "$greeting_text" "$work/greeting-speech.wav"
sox -R -D -n -r 8000 -b 16 -c 1 "$work/pause.wav" trim 0 "$pause_before_beep_s"
sox -R -D -n -r 8000 -b 16 -c 1 "$work/beep.wav" \
  synth "$beep_s" sine "$beep_hz" gain "$beep_dbfs" fade h "$beep_fade_s" "$beep_s" "$beep_fade_s"
sox -R -D "$work/greeting-speech.wav" "$work/pause.wav" "$work/beep.wav" "$out/Fraseatendimento.wav"

# The caller's message, after a short silence.
speak "$caller_text" "$work/caller-speech.wav"
sox -R -D -n -r 8000 -b 16 -c 1 "$work/lead.wav" trim 0 "$caller_lead_s"
sox -R -D "$work/lead.wav" "$work/caller-speech.wav" "$work/lead.wav" "$out/recado-exemplo.wav"

for f in Fraseatendimento.wav recado-exemplo.wav; do
  printf '%s: %s s\n' "$f" "$(soxi -D "$out/$f")"
done
