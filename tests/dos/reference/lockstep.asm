; LOCKSTEP.COM: the bare lockstep exchange the benchmark holds TARVE.EXE and
; the stand-in game against. It programs COM1's 16550A itself (FIFO on,
; receive trigger 4, 8N1) and plays the game's exchange with as little work
; as a serial loop can do: each tic one frame sent, the other side's frame of
; the same tic awaited, then the next tic.
;
;     LOCKSTEP.COM P|I DIVISOR COUNT SIZE[,SIZE...]
;
; P polls the UART; I drives it from IRQ 4. DIVISOR is the UART's (1 for
; 115200 bit/s, 3 for 38400); COUNT tics are played, tic t's frame holding
; SIZE[t mod number of sizes] bytes (0..512, at most 16 sizes).
;
; A frame on the line is a 2-byte little-endian length, then that many bytes;
; byte i of tic t's frame is (t + i) mod 256. The receiver checks each
; frame's length against the tic's size and every byte against the pattern,
; so a lost, added or damaged byte ends the run as FAILED. Before tic 0 both
; sides meet: each sends 'H' once a BIOS tick until it hears 'H' or 'R', then
; sends 'R' and waits for the other's 'R' (both sides send every 'H' before
; their 'R', so nothing of the meeting reaches the frames).
;
; It reports as the stand-in game does, on standard output: the bytes it
; sent, and the time from the other side's first frame to its last in BIOS
; ticks of 55 ms. Exit code 0 when every frame arrived intact, 1 when not,
; 2 for a wrong command line.

cpu 386
org 100h

COM1    equ 3F8h
RBR     equ COM1 + 0
THR     equ COM1 + 0
IER     equ COM1 + 1
IIR     equ COM1 + 2
FCR     equ COM1 + 2
LCR     equ COM1 + 3
MCR     equ COM1 + 4
LSR     equ COM1 + 5
MSR     equ COM1 + 6

IRQ_VECTOR   equ 0Ch         ; IRQ 4
IRQ_BIT      equ 10h
MAX_SIZES    equ 16
MAX_SIZE     equ 512
WAIT_TICKS   equ 93          ; 5 s, as the stand-in game waits
MEET_TICKS   equ 1093        ; 60 s for the other side to start
HELLO        equ 'H'
READY        equ 'R'

start:
        cld
        call parse_args
        jnc .args_ok
        mov dx, usage
        call print
        mov ax, 4C02h
        int 21h
.args_ok:
        ; The pattern: pattern[i] = i mod 256, so that tic t's frame is
        ; MAX_SIZE bytes from pattern + (t mod 256), built once.
        mov di, pattern
        xor ax, ax
        mov cx, 256 + MAX_SIZE
.fill:  stosb
        inc al
        loop .fill

        call uart_setup
        call meet
        jnc .met
        mov word [failure], no_start
        jmp report
.met:
        cmp byte [mode], 'I'
        jne .play
        call hook_irq
.play:
        call play

report:
        call uart_release
        mov dx, txt_sent
        call print
        movzx eax, word [count_done]
        call print_dec
        mov dx, txt_frames
        call print
        mov eax, [sent_bytes]
        call print_dec
        mov dx, txt_bytes
        call print
        mov dx, txt_received
        call print
        movzx eax, word [rx_frames]
        call print_dec
        mov dx, txt_frames
        call print
        mov eax, [rx_bytes]
        call print_dec
        mov dx, txt_bytes
        call print
        mov dx, txt_first_last
        call print
        mov ax, [last_arrival]
        sub ax, [first_arrival]
        movzx eax, ax
        imul eax, eax, 55
        call print_dec
        mov dx, txt_ms
        call print
        cmp word [failure], 0
        jne .failed
        mov dx, txt_in_step
        call print
        movzx eax, word [count]
        call print_dec
        mov dx, txt_intact
        call print
        mov ax, 4C00h
        int 21h
.failed:
        mov dx, txt_failed
        call print
        movzx eax, word [count_done]
        call print_dec
        mov dx, txt_of
        call print
        movzx eax, word [count]
        call print_dec
        mov dx, txt_colon
        call print
        mov dx, [failure]
        call print
        mov ax, 4C01h
        int 21h

; ---- The exchange -------------------------------------------------------------

; Plays every tic; on a failure leaves its text in [failure] and the tic in
; [count_done].
play:
        mov word [count_done], 0
        xor bx, bx                      ; index of the tic's size
.tic:
        mov ax, [count_done]
        cmp ax, [count]
        jae .done
        mov cx, [sizes + bx]
        add bx, 2
        cmp bx, [sizes_end]
        jb .next_size
        xor bx, bx
.next_size:
        mov [tx_size_index], bx
        add [sent_bytes], cx
        adc word [sent_bytes + 2], 0
        ; The frame: its length from `header`, then the pattern from tic mod 256.
        movzx si, al
        add si, pattern
        cli
        mov [header], cx
        mov word [tx_ptr], header
        mov word [tx_left], 2
        mov [tx_next_ptr], si
        mov [tx_next_len], cx
        call tx_fill
        sti
        call ticks
        mov [tic_start], ax
.wait:
        cmp byte [mode], 'I'
        je .check
        call rx_drain
        call tx_fill
.check:
        cmp word [failure], 0
        jne .done
        ; The other side's frame of this tic in, and this one's all handed to
        ; the UART. tx_next_len before tx_left: the handler takes the payload
        ; on only once tx_left is 0, so a 0 read there stays 0 here.
        mov ax, [rx_frames]
        cmp ax, [count_done]
        jbe .not_yet
        cmp word [tx_next_len], 0
        jne .not_yet
        cmp word [tx_left], 0
        jne .not_yet
        inc word [count_done]
        mov bx, [tx_size_index]
        jmp .tic
.not_yet:
        call ticks
        sub ax, [tic_start]
        cmp ax, WAIT_TICKS
        jb .wait
        mov word [failure], no_frame
.done:
        ret

; Hands the UART as many bytes of the frame as its transmit FIFO takes, when
; it is empty: the length, then the payload. Interrupts off when the
; handler is in use.
tx_fill:
        mov dx, LSR
        in al, dx
        test al, 20h
        jz .none
        mov si, [tx_ptr]
        mov bx, [tx_left]
        mov cx, 16
        mov dx, THR
.byte:
        test bx, bx
        jnz .send
        mov bx, [tx_next_len]
        test bx, bx
        jz .end
        mov si, [tx_next_ptr]
        mov word [tx_next_len], 0
.send:
        lodsb
        out dx, al
        dec bx
        loop .byte
.end:
        mov [tx_ptr], si
        mov [tx_left], bx
.none:
        ret

; Takes every byte the receive FIFO holds through rx_byte. Interrupts off
; when the handler is in use.
rx_drain:
        mov dx, LSR
        in al, dx
        test al, 1
        jz .empty
        mov dx, RBR
        in al, dx
        call rx_byte
        jmp rx_drain
.empty:
        ret

; One received byte (AL) into the frame being read.
rx_byte:
        mov bl, [rx_state]
        cmp bl, 2
        je .payload
        ja .ignore                      ; after a failure
        test bl, bl
        jnz .high
        mov [rx_len], al
        mov byte [rx_state], 1
        ret
.high:
        mov [rx_len + 1], al
        mov bx, [rx_size_index]
        mov ax, [rx_len]
        cmp ax, [sizes + bx]
        jne .bad
        add bx, 2
        cmp bx, [sizes_end]
        jb .kept
        xor bx, bx
.kept:
        mov [rx_size_index], bx
        mov [rx_left], ax
        mov al, [rx_frames]
        mov [rx_expect], al
        mov byte [rx_state], 2
        cmp word [rx_left], 0
        je .frame_done
.ignore:
        ret
.payload:
        cmp al, [rx_expect]
        jne .bad
        inc byte [rx_expect]
        dec word [rx_left]
        jnz .ignore
.frame_done:
        mov byte [rx_state], 0
        mov ax, [rx_len]
        add [rx_bytes], ax
        adc word [rx_bytes + 2], 0
        call ticks
        cmp word [rx_frames], 0
        jne .later
        mov [first_arrival], ax
.later:
        mov [last_arrival], ax
        inc word [rx_frames]
        ret
.bad:
        mov byte [rx_state], 3
        mov word [failure], bad_frame
        ret

; The BIOS tick count's low word in AX.
ticks:
        push es
        push 40h
        pop es
        mov ax, [es:6Ch]
        pop es
        ret

; ---- The UART -------------------------------------------------------------------

uart_setup:
        mov dx, IER
        xor al, al
        out dx, al
        mov dx, LCR
        mov al, 80h
        out dx, al
        mov dx, COM1
        mov ax, [divisor]
        out dx, al
        inc dx
        mov al, ah
        out dx, al
        mov dx, LCR
        mov al, 03h                     ; 8N1
        out dx, al
        mov dx, FCR
        mov al, 47h                     ; FIFO on, both cleared, trigger 4
        out dx, al
        mov dx, MCR
        mov al, 0Bh                     ; DTR, RTS, OUT2
        out dx, al
        mov dx, LSR
        in al, dx
        mov dx, MSR
        in al, dx
        mov dx, RBR
        in al, dx
        ret

; The meeting before tic 0 (polled). CF set when the other side never came.
meet:
        call ticks
        mov [tic_start], ax
        mov [last_hello], ax
        dec word [last_hello]
.hello:
        call ticks
        cmp ax, [last_hello]
        je .listen
        mov [last_hello], ax
        sub ax, [tic_start]
        cmp ax, MEET_TICKS
        jae .gone
        mov al, HELLO
        call send_now
.listen:
        mov dx, LSR
        in al, dx
        test al, 1
        jz .hello
        mov dx, RBR
        in al, dx
        cmp al, HELLO
        je .answer
        cmp al, READY
        jne .hello
        mov byte [got_ready], 1
.answer:
        mov al, READY
        call send_now
        cmp byte [got_ready], 0
        jne .met
.await:
        call ticks
        sub ax, [tic_start]
        cmp ax, MEET_TICKS
        jae .gone
        mov dx, LSR
        in al, dx
        test al, 1
        jz .await
        mov dx, RBR
        in al, dx
        cmp al, READY
        jne .await
.met:
        clc
        ret
.gone:
        stc
        ret

; Sends AL once the transmitter is empty.
send_now:
        mov ah, al
        mov dx, LSR
.wait:  in al, dx
        test al, 20h
        jz .wait
        mov dx, THR
        mov al, ah
        out dx, al
        ret

hook_irq:
        mov ax, 3500h + IRQ_VECTOR
        int 21h
        mov [old_vector], bx
        mov [old_vector + 2], es
        mov ax, 2500h + IRQ_VECTOR
        mov dx, isr
        int 21h
        cli
        in al, 21h
        mov [old_mask], al
        and al, ~IRQ_BIT
        out 21h, al
        mov dx, IER
        mov al, 03h                     ; received data, transmitter empty
        out dx, al
        mov byte [hooked], 1
        call rx_drain                   ; what came before the handler
        sti
        ret

uart_release:
        ; The last bytes still in the transmitter belong to the other side
        ; (the end of a frame, or one it must see fail); and an emulator's
        ; cable can hold them a while after the UART has sent them, longer
        ; than it takes the program to end.
        mov dx, LSR
.drain: in al, dx
        test al, 40h
        jz .drain
        call ticks
        mov [tic_start], ax
.linger:
        call ticks
        sub ax, [tic_start]
        cmp ax, 4
        jb .linger
        cli
        mov dx, IER
        xor al, al
        out dx, al
        mov dx, MCR
        mov al, 03h
        out dx, al
        cmp byte [hooked], 0
        je .unhooked
        in al, 21h
        mov ah, [old_mask]
        and ah, IRQ_BIT
        and al, ~IRQ_BIT
        or al, ah
        out 21h, al
        push ds
        lds dx, [old_vector]
        mov ax, 2500h + IRQ_VECTOR
        int 21h
        pop ds
.unhooked:
        sti
        ret

isr:
        pusha
        push ds
        push cs
        pop ds
        cld
.next:
        mov dx, IIR
        in al, dx
        test al, 1
        jnz .done
        and al, 6
        cmp al, 4
        je .rx
        cmp al, 2
        je .tx
        cmp al, 6
        je .line
        mov dx, MSR
        in al, dx
        jmp .next
.rx:    call rx_drain
        jmp .next
.tx:    call tx_fill
        jmp .next
.line:  mov dx, LSR
        in al, dx
        jmp .next
.done:
        mov al, 20h
        out 20h, al
        pop ds
        popa
        iret

; ---- Command line and output ---------------------------------------------------

; Reads the command tail. CF set when it is not P|I DIVISOR COUNT SIZES.
parse_args:
        mov si, 81h
        call skip_blanks
        lodsb
        and al, 0DFh                    ; upper case
        cmp al, 'P'
        je .mode
        cmp al, 'I'
        jne .wrong
.mode:  mov [mode], al
        call number
        jc .wrong
        test ax, ax
        jz .wrong
        mov [divisor], ax
        call number
        jc .wrong
        test ax, ax
        jz .wrong
        mov [count], ax
        mov di, sizes
.size:  call number
        jc .wrong
        cmp ax, MAX_SIZE
        ja .wrong
        cmp di, sizes + 2 * MAX_SIZES
        jae .wrong
        stosw
        cmp byte [si], ','
        jne .sizes_done
        inc si
        jmp .size
.sizes_done:
        sub di, sizes
        mov [sizes_end], di
        clc
        ret
.wrong: stc
        ret

skip_blanks:
        cmp byte [si], ' '
        jne .done
        inc si
        jmp skip_blanks
.done:  ret

; A decimal number at SI (after blanks) in AX; CF set when none.
number:
        call skip_blanks
        xor ax, ax
        xor cx, cx                      ; digits read
.digit: movzx bx, byte [si]
        sub bx, '0'
        cmp bx, 9
        ja .end
        imul ax, ax, 10
        add ax, bx
        inc si
        inc cx
        jmp .digit
.end:   cmp cx, 1
        ret                             ; CF when cx == 0

print:
        mov ah, 09h
        int 21h
        ret

; EAX in decimal.
print_dec:
        mov ebx, 10
        mov di, digits_end
.next:  xor edx, edx
        div ebx
        add dl, '0'
        dec di
        mov [di], dl
        test eax, eax
        jnz .next
        mov dx, di
        jmp print

usage           db "usage: LOCKSTEP.COM P|I DIVISOR COUNT SIZE[,SIZE...]", 13, 10, "$"
txt_sent        db "LOCKSTEP: sent $"
txt_received    db "LOCKSTEP: received $"
txt_frames      db " frames, $"
txt_bytes       db " bytes", 13, 10, "$"
txt_first_last  db "LOCKSTEP: first to last frame received: $"
txt_ms          db " ms", 13, 10, "$"
txt_in_step     db "LOCKSTEP: in step: all $"
txt_intact      db " frames intact and in order", 13, 10, "$"
txt_failed      db "LOCKSTEP: FAILED at tic $"
txt_of          db " of $"
txt_colon       db ": $"
no_start        db "no other side at the start", 13, 10, "$"
no_frame        db "no frame from the other side in time", 13, 10, "$"
bad_frame       db "a damaged, lost or out-of-order frame", 13, 10, "$"

digits          times 10 db 0
digits_end      db "$"

mode            db 'P'
hooked          db 0
got_ready       db 0
old_mask        db 0
rx_state        db 0
rx_expect       db 0
align 2
divisor         dw 1
count           dw 0
count_done      dw 0
sizes_end       dw 0            ; bytes of `sizes` in use
tx_size_index   dw 0
rx_size_index   dw 0
failure         dw 0
tic_start       dw 0
last_hello      dw 0
first_arrival   dw 0
last_arrival    dw 0
header          dw 0
tx_ptr          dw header
tx_left         dw 0
tx_next_ptr     dw 0
tx_next_len     dw 0
rx_len          dw 0
rx_left         dw 0
rx_frames       dw 0
old_vector      dd 0
sent_bytes      dd 0
rx_bytes        dd 0
sizes           times MAX_SIZES dw 0
pattern         times 256 + MAX_SIZE db 0
