<#
.SYNOPSIS
    Helpers shared by the Marvolane container scripts (dot-sourced, never run on its own).
#>

Set-StrictMode -Version Latest

# The full image path; refuses anything that is not a .vhd or .vhdx file name.
function Get-VaultImagePath([string]$Path) {
    if ([string]::IsNullOrWhiteSpace($Path)) { throw [System.ArgumentException]::new('VhdPath is required') }
    $full = [System.IO.Path]::GetFullPath($Path.Trim())
    $extension = [System.IO.Path]::GetExtension($full).ToLowerInvariant()
    if ($extension -ne '.vhd' -and $extension -ne '.vhdx') {
        throw [System.ArgumentException]::new('VHD path must end with .vhd or .vhdx')
    }
    return $full
}

# The image path given to a script; a refused one ends the script with exit status 2.
function Get-VaultImageArgument([string]$Path) {
    try {
        return Get-VaultImagePath $Path
    } catch {
        [Console]::Error.WriteLine($_.Exception.Message)
        exit 2
    }
}

# A partition's drive letter as text, or $null when it has none (Get-Partition reports [char]0).
function Get-DriveLetterOf($Partition) {
    $letter = $Partition.DriveLetter
    if ($null -eq $letter -or [int][char]$letter -eq 0) { return $null }
    return [string]$letter
}

# The vault folder on the attached volume, created when missing.
function New-VaultFolder([string]$Letter) {
    New-Item -ItemType Directory -Path ('{0}:\MarvolaneVault.securecontainer\payload' -f $Letter) -Force | Out-Null
}
