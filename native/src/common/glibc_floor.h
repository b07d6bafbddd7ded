// SPDX-License-Identifier: Apache-2.0
// The shared library's own definitions of glibc symbols newer than its glibc floor
// (glibc_floor.cpp says why each is sound). The link's --wrap sends the library's references
// to <name> here; the tests call them by these names beside glibc's own.
#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

// Where the unwinder reads DWARF tables through dlfo_eh_frame (x86-64, aarch64); 32-bit ARM's
// unwinder finds its exception index through __gnu_Unwind_Find_exidx and never asks.
#if defined(DLFO_STRUCT_HAS_EH_DBASE) && !DLFO_STRUCT_HAS_EH_DBASE && !DLFO_STRUCT_HAS_EH_COUNT
#define HALCYON_GLIBC_FIND_OBJECT 1
#endif

extern "C" {
int __wrap_pthread_once(pthread_once_t* once, void (*init)());
int __wrap_pthread_condattr_setclock(pthread_condattr_t* attr, clockid_t clock);
int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
void* __wrap_dlopen(const char* file, int mode);
void* __wrap_dlsym(void* handle, const char* name);
int __wrap_dlclose(void* handle);
int __wrap_stat64(const char* path, struct stat64* out);
int __wrap_fstat64(int fd, struct stat64* out);
int __wrap_lstat64(const char* path, struct stat64* out);
extern char __wrap___libc_single_threaded;
#ifdef HALCYON_GLIBC_FIND_OBJECT
int __wrap__dl_find_object(void* pc, dl_find_object* out);
#endif
}
