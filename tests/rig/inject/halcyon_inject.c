// SPDX-License-Identifier: GPL-2.0
/*
 * Line error injection for the rig's guest. QEMU's emulated 16550 never reports parity or
 * framing errors, so this module stands in for the wire: a kprobe on uart_insert_char (where
 * the 8250 driver hands each received character to the tty layer) turns chosen received
 * characters into parity or framing errors, as the driver would have delivered them had the
 * UART's line status register carried the error bit: the driver's counter goes up, the status
 * carries the bit (so IGNPAR drops the character as it would a real error), and the character
 * is flagged only where the driver reads that bit (INPCK), as serial8250_read_char does.
 *
 * Armed through /sys/module/halcyon_inject/parameters/plan: a comma-separated list of entries
 * "pHH" (parity) or "fHH" (framing), HH a byte in hex. The first entry applies to the next
 * character with that value received on the port whose line is the "line" parameter (default
 * 1, ttyS1); once used, the next entry is armed. Writing an empty plan disarms. Reading the
 * plan shows the entries not used yet; "hits" counts the characters changed since loading.
 */
#include <linux/kernel.h>
#include <linux/kprobes.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/serial_core.h>
#include <linux/serial_reg.h>
#include <linux/spinlock.h>
#include <linux/tty_flip.h>

#define PLAN_MAX 64

struct entry {
    unsigned char value;
    unsigned char kind; /* TTY_PARITY or TTY_FRAME */
};

static DEFINE_SPINLOCK(plan_lock);
static struct entry plan[PLAN_MAX];
static unsigned int plan_next, plan_len;

static unsigned int line = 1;
module_param(line, uint, 0644);
MODULE_PARM_DESC(line, "serial line whose received characters are changed (ttyS<line>)");

static unsigned int hits;
module_param(hits, uint, 0444);
MODULE_PARM_DESC(hits, "characters changed into errors since loading");

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int plan_set(const char* text, const struct kernel_param* kp) {
    struct entry parsed[PLAN_MAX];
    unsigned int count = 0;
    unsigned long flags;
    const char* p = text;

    while (*p && *p != '\n') {
        int hi, lo;

        if (count == PLAN_MAX) return -E2BIG;
        if (*p != 'p' && *p != 'f') return -EINVAL;
        hi = hex_digit(p[1]);
        lo = hi < 0 ? -1 : hex_digit(p[2]);
        if (lo < 0) return -EINVAL;
        parsed[count].kind = *p == 'p' ? TTY_PARITY : TTY_FRAME;
        parsed[count].value = (unsigned char)(hi * 16 + lo);
        count++;
        p += 3;
        if (*p == ',')
            p++;
        else if (*p && *p != '\n')
            return -EINVAL;
    }
    spin_lock_irqsave(&plan_lock, flags);
    memcpy(plan, parsed, count * sizeof(parsed[0]));
    plan_len = count;
    plan_next = 0;
    spin_unlock_irqrestore(&plan_lock, flags);
    return 0;
}

static int plan_get(char* buffer, const struct kernel_param* kp) {
    unsigned long flags;
    unsigned int i;
    int n = 0;

    spin_lock_irqsave(&plan_lock, flags);
    for (i = plan_next; i < plan_len; i++)
        n += scnprintf(buffer + n, PAGE_SIZE - n, "%s%c%02x", i == plan_next ? "" : ",",
                       plan[i].kind == TTY_PARITY ? 'p' : 'f', plan[i].value);
    spin_unlock_irqrestore(&plan_lock, flags);
    n += scnprintf(buffer + n, PAGE_SIZE - n, "\n");
    return n;
}

static const struct kernel_param_ops plan_ops = {
    .set = plan_set,
    .get = plan_get,
};
module_param_cb(plan, &plan_ops, NULL, 0644);
MODULE_PARM_DESC(plan, "errors to inject: p<hex> (parity) or f<hex> (framing), comma-separated");

/*
 * uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
 *                  unsigned int ch, unsigned int flag): on x86-64 the arguments are in
 * rdi, rsi, rdx, rcx and r8; the probe at the entry rewrites status and flag.
 */
static int before_insert(struct kprobe* probe, struct pt_regs* regs) {
    struct uart_port* port = (struct uart_port*)regs->di;
    unsigned int ch = (unsigned int)regs->cx;
    unsigned int flag = (unsigned int)regs->r8;
    unsigned int bit;
    unsigned char kind;
    unsigned long flags;

    if (port->line != line || flag != TTY_NORMAL) return 0;
    spin_lock_irqsave(&plan_lock, flags);
    if (plan_next >= plan_len || plan[plan_next].value != (ch & 0xff)) {
        spin_unlock_irqrestore(&plan_lock, flags);
        return 0;
    }
    kind = plan[plan_next++].kind;
    hits++;
    spin_unlock_irqrestore(&plan_lock, flags);

    bit = kind == TTY_PARITY ? UART_LSR_PE : UART_LSR_FE;
    if (kind == TTY_PARITY)
        port->icount.parity++;
    else
        port->icount.frame++;
    regs->si |= bit;
    if (port->read_status_mask & bit) regs->r8 = kind;
    return 0;
}

static struct kprobe probe = {
    .symbol_name = "uart_insert_char",
    .pre_handler = before_insert,
};

static int __init inject_init(void) {
    return register_kprobe(&probe);
}

static void __exit inject_exit(void) {
    unregister_kprobe(&probe);
}

module_init(inject_init);
module_exit(inject_exit);
MODULE_DESCRIPTION("Parity and framing errors injected into the 8250 receive path for tests");
MODULE_LICENSE("GPL");
